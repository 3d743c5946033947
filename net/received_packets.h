// ReceivedPackets: a connection's complete packets waiting to be handled,
// in stream order, and the memory they hold (nodes and buffers) for the
// connection's bound.
//
// Thread rule: none of its own; the connection uses it under its slot lock.
#pragma once
#include <cstdint>

#include "net/packet.h"

class ReceivedPackets {
 public:
  ReceivedPackets() = default;
  ~ReceivedPackets() { Clear(); }
  ReceivedPackets(const ReceivedPackets&) = delete;
  ReceivedPackets& operator=(const ReceivedPackets&) = delete;

  // Appends a complete packet (taking it).
  void Append(Packet* packet);
  // Unlinks and returns the oldest packet (the caller frees it); null when
  // empty.
  Packet* PopFront();
  // Frees every waiting packet.
  void Clear();

  const Packet* Head() const { return head_; }
  bool Empty() const { return head_ == nullptr; }
  // Whether exactly one packet waits.
  bool OnlyOne() const { return head_ && head_ == tail_; }
  int64_t Bytes() const { return bytes_; }

 private:
  Packet* head_ = nullptr;
  Packet* tail_ = nullptr;
  int64_t bytes_ = 0;
};
