// LatencyHistogram: how long one kind of request took, in fixed buckets, for
// the operator's metrics page (a Prometheus histogram in seconds).
//
// Observing is lock-free (relaxed atomics) and safe from any thread; it costs
// a clock read and two atomic additions. A snapshot is not taken under a
// lock either: each bucket is exact on its own, and the count is the sum of
// the buckets read, so a snapshot's buckets always agree with its count.
//
// The server's histograms are registered in one place, RequestLatencies()
// below; the hook points name them by TimedRequest.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

using LatencyClock = std::chrono::steady_clock;

class LatencyHistogram {
 public:
  // Upper bounds in seconds, from 100 µs (a time query answered at once) to
  // 10 s (a database that is failing over); beyond is the +Inf bucket.
  static constexpr std::array<double, 16> kBounds = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  struct Snapshot {
    // Cumulative: buckets[i] counts observations at or below kBounds[i].
    std::array<uint64_t, kBounds.size()> buckets{};
    uint64_t count = 0;  // also the +Inf bucket
    double sum_seconds = 0;
  };

  void Observe(LatencyClock::duration elapsed);
  void ObserveSince(LatencyClock::time_point start) { Observe(LatencyClock::now() - start); }
  Snapshot Read() const;

 private:
  // Not cumulative: one slot per bound and the last for +Inf.
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> counts_{};
  std::atomic<uint64_t> sum_ns_{0};
};

// Observes the time from its making to its end into `histogram`, unless
// `counts` (when given) says at the end that this time is not to be counted
// (the request went elsewhere, which times it itself).
class LatencyTimer {
 public:
  explicit LatencyTimer(LatencyHistogram& histogram, std::function<bool()> counts = {})
      : histogram_(histogram), counts_(std::move(counts)), start_(LatencyClock::now()) {}
  ~LatencyTimer() {
    if (!counts_ || counts_()) histogram_.ObserveSince(start_);
  }
  LatencyTimer(const LatencyTimer&) = delete;
  LatencyTimer& operator=(const LatencyTimer&) = delete;

 private:
  LatencyHistogram& histogram_;
  std::function<bool()> counts_;
  LatencyClock::time_point start_;
};

// The requests the server times, each from the packet being handled (or the
// hand-over) to its reply being queued.
enum class TimedRequest {
  kTimeQuery,  // the time query, answered by the session
  kTile,       // a tile or elevation tile, read on the map-data side
  kLogin,      // a login of any kind, up to its reply (a user login through the database)
  kDatabase,   // any request handed to the database side, until its reply is built
};
inline constexpr int kTimedRequestCount = 4;

// The label value of each kind on the metrics page, in TimedRequest order.
inline constexpr const char* kTimedRequestNames[kTimedRequestCount] = {"time_query", "tile", "login",
                                                                       "database"};

// The process-wide histogram of one kind. Safe from any thread.
LatencyHistogram& RequestLatency(TimedRequest which);
