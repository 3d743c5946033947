// OutboundFramer: what to write next for one queued reply.
//
// A contiguous reply goes out as it is, header and body. A parted reply
// (bit 0 of nPartMode) sends its 12 header bytes, then the body in parts of
// at most 1000 bytes, each behind a 4-byte nPartLen; a reply marked cancel
// announces a zero part at its next part boundary, which ends it. Writes may
// stop at any byte, prefixes included, and resume there.
//
// States (kept in the packet's own fields: fill, part_len, prefix_progress):
//   kWhole       contiguous reply: writing header and body
//   kHeader      parted reply: writing the header
//   kPartPrefix  parted reply: writing the prefix of the current part
//   kPartData    parted reply: writing the bytes of the current part
//   kDone        everything (or the cancelling zero prefix) is out
//
// Thread rule: none of its own; used under the connection's slot lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/packet.h"

class OutboundFramer {
 public:
  enum class State : uint8_t { kWhole, kHeader, kPartPrefix, kPartData, kDone };

  struct Span {
    const uint8_t* data;
    size_t size;
  };

  explicit OutboundFramer(Packet* packet) : packet_(packet) {}

  State state() const;
  // The bytes to write next; empty only in kDone. Arms the next part's
  // prefix when a part starts.
  Span Next();
  // Records that `written` bytes of the last Next() went out (fewer than
  // its size when the socket took only part of it). True once the reply is
  // finished.
  bool Advance(size_t written);

 private:
  Packet* packet_;
  State last_ = State::kDone;
  size_t last_size_ = 0;
};
