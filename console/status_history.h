// The figures of the console's status panel: one sample of the server at a
// time, and the last 15 minutes of them for the panel's charts.
//
// A sample comes from the server inside the console process (application
// mode) or from the service's /metrics page (background service mode, when
// the service has MetricsPort set). The tile and login counters become
// rates between two samples; a counter that went down (the server started
// again) counts from zero.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

struct StatusSample {
  double time = 0;  // seconds since 1970
  uint64_t connections = 0;
  uint64_t administrators = 0, anonymous = 0, users = 0;
  uint64_t tiles_total = 0;
  std::optional<uint64_t> logins_total;  // absent where the source has no such figure
  int database_status = 0;               // 0 not started, 1 starting or failing, 2 connected
  uint64_t memory_bytes = 0;
};

// The sample a /metrics page holds; nullopt when it is no page of this server.
std::optional<StatusSample> SampleFromMetricsText(const std::string& text, double time);

// One point of the charts.
struct StatusPoint {
  double time = 0;
  StatusSample sample;
  double tiles_per_second = 0;
  std::optional<double> logins_per_second;
};

// Not thread-safe: the console server keeps it under its own lock.
class StatusHistory {
 public:
  static constexpr double kWindowSeconds = 15 * 60;

  // Adds a sample (times increasing) and drops the points older than the window.
  void Add(const StatusSample& sample);
  // A time without figures (the server stopped): the rates start again after it.
  void Break() { previous_.reset(); }
  const std::deque<StatusPoint>& Points() const { return points_; }

 private:
  std::deque<StatusPoint> points_;
  std::optional<StatusSample> previous_;
};
