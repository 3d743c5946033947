// Process-wide traffic figures of the network engine, for the operator's
// metrics page. Relaxed atomics: each figure is exact on its own, the set is
// not a snapshot. Safe from any thread.
#pragma once
#include <atomic>
#include <cstdint>

struct TrafficCounters {
  std::atomic<uint64_t> packets_in{0};   // complete packets cut from the received bytes
  std::atomic<uint64_t> packets_out{0};  // packets written out whole
  std::atomic<uint64_t> bytes_in{0};
  std::atomic<uint64_t> bytes_out{0};
};

TrafficCounters& Traffic();
