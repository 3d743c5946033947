// The process's own figures as a monitoring system expects them from every
// exporter: CPU time, resident memory, open descriptors and start time.
#pragma once
#include <cstdint>
#include <string>

struct ProcessFigures {
  double cpu_seconds = 0;
  uint64_t resident_bytes = 0;
  uint64_t open_fds = 0;
  uint64_t max_fds = 0;
  double start_time_seconds = 0;  // since 1970
};

// Read from /proc/self; a figure that cannot be read stays 0.
ProcessFigures ReadProcessFigures();
// The process_* families in the Prometheus text format.
std::string ProcessFiguresText(const ProcessFigures& figures);
