/*
 * Gathers this process's own figures from /proc and the descriptor limit, then renders them as
 * Prometheus text. ReadProcessFigures pulls CPU time, start time and resident memory from
 * /proc/self/stat (with /proc/stat's boot time), counts /proc/self/fd entries and reads
 * RLIMIT_NOFILE. ProcessFiguresText takes the resulting struct and writes a HELP, TYPE and value
 * line for each of five families. Any figure that cannot be read stays at its zero default.
 */
#include "host/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Seconds since 1970 at which the machine booted (the "btime" line).
double BootTime() {
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line))
    if (line.rfind("btime ", 0) == 0) return strtod(line.c_str() + 6, nullptr);
  return 0;
}

// Skips "." and ".."; every other entry is one open descriptor.
uint64_t CountOpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  uint64_t count = 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the descriptor of the listing itself
}

std::string Number(double value) {
  char text[64];
  // Seventeen significant digits round-trip a double; 0.1 prints as 0.10000000000000001.
  snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  // Clock ticks per second, often 100: utime 250 plus stime 50 gives 3.0 seconds.
  const double ticks = double(sysconf(_SC_CLK_TCK));
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and brackets: the fields start after the last ")".
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    // Skips ") " so that the stream starts at the state field.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Field 3 (state) is the first here; utime and stime are 14 and 15, starttime 22, rss 24.
    for (int number = 3; fields >> field; ++number) {
      if (number == 14 || number == 15) figures.cpu_seconds += strtod(field.c_str(), nullptr) / ticks;
      // Start time is in ticks since boot; adding btime gives seconds since 1970.
      if (number == 22) figures.start_time_seconds = BootTime() + strtod(field.c_str(), nullptr) / ticks;
      if (number == 24) {
        // RSS counts pages: 1000 pages of 4096 bytes give 4096000.
        figures.resident_bytes = strtoull(field.c_str(), nullptr, 10) * uint64_t(sysconf(_SC_PAGESIZE));
        // Later fields are not needed.
        break;
      }
    }
  }
  figures.open_fds = CountOpenDescriptors();
  rlimit limit;
  // The soft limit; on failure max_fds stays 0.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) figures.max_fds = uint64_t(limit.rlim_cur);
  return figures;
}

std::string ProcessFiguresText(const ProcessFigures& f) {
  struct Row {
    const char* name;
    const char* type;
    const char* help;
    std::string value;
  };
  const Row rows[] = {
      {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
       Number(f.cpu_seconds)},
      {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
       std::to_string(f.resident_bytes)},
      {"process_open_fds", "gauge", "Number of open file descriptors.", std::to_string(f.open_fds)},
      {"process_max_fds", "gauge", "Maximum number of open file descriptors.", std::to_string(f.max_fds)},
      {"process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
       Number(f.start_time_seconds)},
  };
  std::string page;
  for (const Row& row : rows)
    page += std::string("# HELP ") + row.name + " " + row.help + "\n# TYPE " + row.name + " " + row.type +
            "\n" + row.name + " " + row.value + "\n";
  return page;
}
