// InboundFramer: cuts a received byte stream into packets.
//
// The wire form: a 12-byte PacketHeader, then nMsgLen body bytes,
// either contiguous (nPartMode 0) or in parts, each a 4-byte nPartLen
// (1..1536) followed by that many body bytes; a zero nPartLen withdraws the
// packet being sent and the stream goes on behind it. Bytes may arrive cut
// anywhere, headers and part prefixes included.
//
// The framer holds at most one packet, the one being assembled. Its buffer
// grows with the bytes received, never with the announced length: a header
// announcing 6 MB costs a few hundred bytes until the body really arrives.
//
// States, in the order a packet passes them:
//   kHeader      collecting the 12 header bytes
//   kBody        contiguous body: copying until nMsgLen bytes are in
//   kPartPrefix  parted body: collecting the 4 bytes of the next nPartLen
//   kPartData    parted body: copying the bytes of the current part
// A complete packet leaves the framer (back to kHeader with nothing held).
// After an error the framer holds nothing and must not be fed again.
//
// Thread rule: none of its own; the connection feeds it under its slot lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/packet.h"

class InboundFramer {
 public:
  enum class State : uint8_t { kHeader, kBody, kPartPrefix, kPartData };
  // Body capacity of a fresh node; a larger body grows it as bytes arrive.
  static constexpr size_t kInitialBody = 200;

  InboundFramer() = default;
  ~InboundFramer() { Reset(); }
  InboundFramer(const InboundFramer&) = delete;
  InboundFramer& operator=(const InboundFramer&) = delete;

  // Receives completed packets, in stream order; takes ownership.
  class Sink {
   public:
    virtual void Complete(Packet* packet) = 0;

   protected:
    ~Sink() = default;
  };

  // Feeds `n` bytes. `max_body` is the largest nMsgLen accepted (at most
  // kMaxMsgLen). False on a framing error (with a line in the diagnostic
  // log, WriteLog) or when memory ran out; the framer then holds nothing.
  bool Feed(const uint8_t* p, size_t n, int32_t max_body, Sink* sink);

  // Drops the packet being assembled, if any.
  void Reset();

  State state() const { return state_; }
  // The packet being assembled (null between packets).
  const Packet* partial() const { return partial_; }
  // Memory held for the packet being assembled, node and buffer.
  int64_t HeldBytes() const;

 private:
  bool Fail();
  // Makes room for the bytes up to `fill_after` (header included), growing
  // the buffer at least twofold and at most to the announced length.
  bool Reserve(size_t fill_after);
  void Emit(Sink* sink);

  Packet* partial_ = nullptr;
  State state_ = State::kHeader;
};

// Memory a packet node holds, node and buffer.
inline int64_t PacketFootprint(const Packet* skb) {
  return static_cast<int64_t>(sizeof(Packet)) + skb->capacity;
}
