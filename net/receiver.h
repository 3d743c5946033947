// Receiver: the receiving side of a connection. Reads its socket, cuts the
// bytes into packets (InboundFramer) and keeps the complete ones until they
// are handled (ReceivedPackets); counts what arrived and when.
//
// A read pass goes on while reads come back full and stops early once the
// connection holds its share of memory; the rest stays in the socket. Each
// read is cut into packets at once, so a pass needs no buffer beyond one
// read and never drops bytes it has taken from the socket.
//
// Once the peer has closed, a read failed or the framing broke, the
// receiver has ended: it reads no more (End).
//
// Thread rule: none of its own; the connection uses it under its slot lock.
#pragma once
#include <cstdint>

#include "net/inbound_framer.h"
#include "net/received_packets.h"

class Receiver {
 public:
  static constexpr int kRecvChunk = 20000;

  enum class Outcome {
    kNoBuffer,  // no read buffer (logged): nothing read
    kOpen,      // read what the socket had; the stream goes on
    kEnded,     // the peer closed or a read failed
    kBroken,    // the framing broke (logged by the framer)
    // The stream starts with a PROXY protocol header, from a peer not
    // expected to send one (not logged; the connection names the peer).
    // Caught here while it is whole in the first read, as a load balancer
    // sends it; cut shorter, its first bytes announce a body far above any
    // bound and the framer refuses it (kBroken).
    kProxyHeader,
  };
  struct Pass {
    Outcome outcome;
    int completed;  // packets completed by this pass
  };

  Receiver();

  // One read pass on `sock`. While no packet waits, bodies above
  // `max_body_first` are refused (before login); once one waits it may be
  // the login, and the bound is checked again when handling. `other_bytes`
  // (the replies held) counts against `budget` with what this side holds.
  Pass Read(int sock, int32_t max_body_first, int64_t other_bytes, int64_t budget);
  // Stops receiving: drops the packet being assembled and, with
  // `discard_packets`, the complete ones.
  void End(bool discard_packets);
  // Drops everything held (the connection closes).
  void Clear();

  ReceivedPackets& Packets() { return packets_; }
  const ReceivedPackets& Packets() const { return packets_; }
  const InboundFramer& Framer() const { return framer_; }
  // Memory held: the packet being assembled and the packets waiting.
  int64_t HeldBytes() const { return packets_.Bytes() + framer_.HeldBytes(); }
  bool Ended() const { return ended_; }
  // Records the read interest to register; false when it is registered so.
  bool SetReadWanted(bool want);

  // Resets the idle clock (accept).
  void Touch();
  uint32_t LastRecvTime() const { return last_recv_time_; }
  uint32_t BytesReceived() const { return bytes_received_; }

 private:
  InboundFramer framer_;
  ReceivedPackets packets_;
  uint32_t last_recv_time_ = 0;
  uint32_t bytes_received_ = 0;
  bool read_wanted_ = true;  // read interest as last registered
  bool ended_ = false;
};
