// The latency histogram: which bucket an observation lands in, cumulative
// reads, and exact counts under concurrent observers.
#include "foundation/latency_histogram.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(LatencyHistogram, BucketsAreCumulativeAndEndInTheCount) {
  LatencyHistogram h;
  EXPECT_EQ(h.Read().count, 0u);
  const struct {
    LatencyClock::duration elapsed;
    size_t first_bucket;  // the smallest bound at or above it
  } cases[] = {
      {microseconds(0), 0},    // nothing measurable
      {microseconds(100), 0},  // exactly on a bound: "le" counts it there
      {microseconds(101), 1},
      {milliseconds(3), 5},                                          // above 2.5 ms, at most 5 ms
      {milliseconds(1000), 12},                                      // 1 s
      {std::chrono::seconds(60), LatencyHistogram::kBounds.size()},  // only +Inf
  };
  for (const auto& c : cases) h.Observe(c.elapsed);
  const LatencyHistogram::Snapshot s = h.Read();
  EXPECT_EQ(s.count, std::size(cases));
  for (size_t b = 0; b < LatencyHistogram::kBounds.size(); ++b) {
    uint64_t at_or_below = 0;
    for (const auto& c : cases) at_or_below += c.first_bucket <= b;
    EXPECT_EQ(s.buckets[b], at_or_below) << "le=" << LatencyHistogram::kBounds[b];
  }
  EXPECT_NEAR(s.sum_seconds, 0.0001 + 0.000101 + 0.003 + 1 + 60, 1e-9);
}

TEST(LatencyHistogram, ConcurrentObserversLoseNothing) {
  LatencyHistogram h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&h, t] {
      for (int i = 0; i < 10000; ++i) h.Observe(microseconds(50 + 1000 * t));
    });
  for (std::thread& t : threads) t.join();
  const LatencyHistogram::Snapshot s = h.Read();
  EXPECT_EQ(s.count, 40000u);
  EXPECT_EQ(s.buckets[0], 10000u);  // the 50 µs ones
  EXPECT_NEAR(s.sum_seconds, 10000 * (0.00005 * 4 + 0.001 * 6), 1e-6);
}

TEST(LatencyHistogram, TimerCountsUnlessToldOtherwise) {
  LatencyHistogram counted, skipped;
  { LatencyTimer timer(counted); }
  {
    LatencyTimer timer(counted, [] { return true; });
  }
  {
    LatencyTimer timer(skipped, [] { return false; });
  }
  EXPECT_EQ(counted.Read().count, 2u);
  EXPECT_EQ(skipped.Read().count, 0u);
}

}  // namespace
