// ConnectionCaps: the caps on accepted connections, in all and per IPv4
// address, and the counts they are checked against.
//
// The accept thread admits; a counted connection is released when it
// closes (Connection::Close, under its slot lock). The count lock is a leaf.
// Admit, Release and Count are safe from any thread.
#pragma once
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "net/engine_limits.h"

class ConnectionCaps {
 public:
  // Descriptors kept free below the limit for files, the database and logs.
  static constexpr int kDescriptorReserve = 64;

  explicit ConnectionCaps(const EngineLimits& limits) : limits_(limits) {}
  ConnectionCaps(const ConnectionCaps&) = delete;
  ConnectionCaps& operator=(const ConnectionCaps&) = delete;

  // Fixes the cap in all for this start: the setting, or else the
  // descriptor limit less kDescriptorReserve; within the client table and
  // at least 1. The cap per address is read from the limits at each Admit.
  // Before the accept thread starts.
  void Configure();
  // Counts a new connection from `peer`; false (nothing counted) over a cap.
  bool Admit(uint32_t peer);
  // A counted connection from `peer` has closed.
  void Release(uint32_t peer);

  int Count();
  int Count(uint32_t peer);
  // The cap in all; fixed while the accept thread runs.
  int Max() const { return max_; }

 private:
  const EngineLimits& limits_;
  std::mutex lock_;
  int count_ = 0;
  std::unordered_map<uint32_t, int> per_address_;
  int max_ = 0;
};
