/*
 * Keeps the connection counts behind the caps, in all and per IPv4 address, under one mutex; the
 * cap in all is checked before any address count is touched, so a refusal leaves nothing counted.
 */
#include "net/connection_caps.h"

#include <sys/resource.h>

#include <algorithm>

#include "net/slot_table.h"

void ConnectionCaps::Configure() {
  int cap = kSlotCount - 1;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    cap = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kSlotCount)) - kDescriptorReserve;
  // A positive setting replaces the descriptor figure, kept below the table size.
  if (limits_.max_connections > 0) cap = std::min(limits_.max_connections, kSlotCount - 1);
  max_ = std::max(cap, 1);
}

bool ConnectionCaps::AdmitAddress(uint32_t peer) {
  int& from_peer = per_address_[peer];
  if (from_peer >= limits_.max_per_address) {
    // operator[] has just made a zero entry; a cap of zero or less refuses at once, and the entry
    // is dropped so refusals leave none behind.
    if (from_peer == 0) per_address_.erase(peer);
    return false;
  }
  ++from_peer;
  return true;
}

bool ConnectionCaps::Admit(uint32_t peer) {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_ >= max_ || !AdmitAddress(peer)) return false;
  ++count_;
  return true;
}

bool ConnectionCaps::AdmitUnaddressed() {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_ >= max_) return false;
  ++count_;
  return true;
}

bool ConnectionCaps::AssignAddress(uint32_t peer) {
  std::lock_guard<std::mutex> guard(lock_);
  return AdmitAddress(peer);
}

void ConnectionCaps::Release(uint32_t peer, bool addressed) {
  std::lock_guard<std::mutex> guard(lock_);
  --count_;
  if (!addressed) return;
  auto it = per_address_.find(peer);
  if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

int ConnectionCaps::Count() {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

int ConnectionCaps::Count(uint32_t peer) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = per_address_.find(peer);
  return it == per_address_.end() ? 0 : it->second;
}
