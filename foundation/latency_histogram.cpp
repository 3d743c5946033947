/*
 * Counts each observation in one non-cumulative slot plus a nanosecond sum, and turns the slots
 * into cumulative buckets on Read.
 */
#include "foundation/latency_histogram.h"

void LatencyHistogram::Observe(LatencyClock::duration elapsed) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const uint64_t positive = ns > 0 ? uint64_t(ns) : 0;
  const double seconds = double(positive) * 1e-9;
  size_t slot = 0;
  while (slot < kBounds.size() && seconds > kBounds[slot]) ++slot;
  counts_[slot].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(positive, std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::Read() const {
  Snapshot snapshot;
  uint64_t running = 0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    snapshot.buckets[i] = running;
  }
  snapshot.count = running + counts_[kBounds.size()].load(std::memory_order_relaxed);
  snapshot.sum_seconds = double(sum_ns_.load(std::memory_order_relaxed)) * 1e-9;
  return snapshot;
}

LatencyHistogram& RequestLatency(TimedRequest which) {
  static LatencyHistogram histograms[kTimedRequestCount];
  return histograms[static_cast<int>(which)];
}
