// The figures of a running server in the Prometheus text format.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "foundation/latency_histogram.h"

struct ServerFigures {
  uint64_t administrator_sessions = 0;
  uint64_t anonymous_sessions = 0;
  uint64_t user_sessions = 0;
  uint64_t connections = 0;
  uint64_t packets_in = 0, packets_out = 0;
  uint64_t bytes_in = 0, bytes_out = 0;
  uint64_t command_queue = 0, send_queue = 0, database_queue = 0;
  uint64_t replies_waiting = 0;
  int database_status = 0;  // 0 not started, 1 starting, 2 connected
  uint64_t tiles_served = 0;
  uint64_t logins_total = 0;  // successful logins since the start
  uint64_t run_log_write_failures = 0;
  bool run_log_failing = false;
  uint64_t attachment_write_failures = 0;
  bool attachment_failing = false;
  // By TimedRequest.
  std::array<LatencyHistogram::Snapshot, kTimedRequestCount> latencies{};
};

// The page: HELP and TYPE lines and one sample per figure.
std::string MetricsText(const ServerFigures& figures);
