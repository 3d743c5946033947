// ConnectionCaps: the caps on accepted connections, in all and per IPv4
// address, and the counts they are checked against.
//
// A connection from a load balancer that sends a PROXY header is counted in
// all when accepted and against its client's address only once the header
// has said who that is (AdmitUnaddressed, then AssignAddress): the balancer's
// own address never fills up with everybody's connections.
//
// The accept thread admits; a counted connection is released when it
// closes (Connection::Close, under its slot lock). The count lock is a leaf.
// Admit, AdmitUnaddressed, AssignAddress, Release and Count are safe from
// any thread.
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
  // Counts a new connection in all only, its address to come; false
  // (nothing counted) over the cap in all.
  bool AdmitUnaddressed();
  // Counts a connection admitted unaddressed against `peer` as well; false
  // over the cap per address (it stays counted in all only).
  bool AssignAddress(uint32_t peer);
  // A counted connection from `peer` has closed; with `addressed` false, one
  // that was never counted against an address.
  void Release(uint32_t peer, bool addressed = true);

  int Count();
  int Count(uint32_t peer);
  // The cap in all; fixed while the accept thread runs.
  int Max() const { return max_; }

 private:
  // Counts `peer` against the cap per address; the count lock held.
  bool AdmitAddress(uint32_t peer);

  const EngineLimits& limits_;
  std::mutex lock_;
  int count_ = 0;
  std::unordered_map<uint32_t, int> per_address_;
  int max_ = 0;
};
