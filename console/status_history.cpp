/*
 * Turns a server's metrics text into a status sample, and keeps a rolling window of chart points.
 * SampleFromMetricsText parses one page. Each sample then goes through StatusHistory::Add, which
 * derives per-second rates against the sample before it and drops points older than the window.
 */
#include "console/status_history.h"

#include <cstdlib>
#include <sstream>

namespace {

// The increase per second of a counter between two samples.
double Rate(uint64_t before, uint64_t now, double seconds) {
  if (seconds <= 0) return 0;
  // A counter below its previous value counts from zero: before 500, now 30 over 10 s gives 3 per
  // second.
  return double(now >= before ? now - before : now) / seconds;
}

}  // namespace

std::optional<StatusSample> SampleFromMetricsText(const std::string& text, double time) {
  StatusSample sample;
  sample.time = time;
  bool ours = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string name = line.substr(0, space);
    // The value is the text after the last space, parsed as a double and truncated, so "1.5e3"
    // gives 1500.
    const uint64_t value = uint64_t(std::strtod(line.c_str() + space + 1, nullptr));
    if (name == "kmap_connections") {
      sample.connections = value;
      ours = true;
    } else if (name == "kmap_sessions{kind=\"administrator\"}") {
      sample.administrators = value;
    } else if (name == "kmap_sessions{kind=\"anonymous\"}") {
      sample.anonymous = value;
    } else if (name == "kmap_sessions{kind=\"user\"}") {
      sample.users = value;
    } else if (name == "kmap_tiles_served_total") {
      sample.tiles_total = value;
    } else if (name == "kmap_logins_total") {
      sample.logins_total = value;
    } else if (name == "kmap_database_status") {
      sample.database_status = int(value);
    } else if (name == "process_resident_memory_bytes") {
      sample.memory_bytes = value;
    }
  }
  // Only the connections line marks the page as this server's; without it, no sample is returned.
  if (!ours) return std::nullopt;
  return sample;
}

void StatusHistory::Add(const StatusSample& sample) {
  StatusPoint point;
  point.time = sample.time;
  point.sample = sample;
  if (previous_) {
    const double seconds = sample.time - previous_->time;
    point.tiles_per_second = Rate(previous_->tiles_total, sample.tiles_total, seconds);
    if (sample.logins_total && previous_->logins_total)
      point.logins_per_second = Rate(*previous_->logins_total, *sample.logins_total, seconds);
  } else if (sample.logins_total) {
    point.logins_per_second = 0;
  }
  // Every added sample becomes the rate base. After Break clears it, the next point's rates stay
  // at zero.
  previous_ = sample;
  points_.push_back(point);
  while (!points_.empty() && points_.front().time < sample.time - kWindowSeconds) points_.pop_front();
}
