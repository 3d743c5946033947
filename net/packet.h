// Packet: one packet in memory, header and body in one buffer.
//
// The same node serves the receive list (a packet being assembled or waiting
// to be handled) and the send list (a reply being written). The buffer always
// keeps slack behind the body, at least one byte, so handlers can terminate a
// text body with a zero byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/packet_header.h"

struct Packet {
  Packet* next;
  int32_t fill;        // bytes of the packet (header included) received, or sent
  int32_t part_len;    // current part: assembled from its prefix, or last announced
  int32_t parts_done;  // body bytes of finished parts (receive, parted bodies)
  int32_t request_id;  // outgoing: the id given to BuildPacket, matched by CancelReply
  uint8_t complete;    // whole packet received, or a synthetic packet
  // 0-3: bytes of the current 4-byte part prefix handled; 4: prefix done;
  // 5: the last data send attempt failed (the prefix is still done).
  uint8_t prefix_progress;
  uint8_t cancel;     // outgoing parted reply to be ended by a zero prefix
  uint8_t prefix[4];  // the part prefix being collected or written
  uint32_t capacity;  // bytes owned by buf
  uint8_t* buf;       // PacketHeader, then the body

  PacketHeader Head() const {
    PacketHeader h;
    std::memcpy(&h, buf, sizeof h);
    return h;
  }
  void SetHead(const PacketHeader& h) { std::memcpy(buf, &h, sizeof h); }
  int32_t MsgLen() const {
    int32_t n;
    std::memcpy(&n, buf, 4);
    return n;
  }
  void SetMsgLen(int32_t n) { std::memcpy(buf, &n, 4); }
  uint8_t* Body() { return buf + kMsgHeadSize; }
  const uint8_t* Body() const { return buf + kMsgHeadSize; }
};

// Slack kept behind the largest body a node was made for.
constexpr size_t kPacketSlack = 16;

// A zeroed node whose buffer holds a header and `body_capacity` body bytes
// plus the slack. Null (logged by the allocator) on failure.
Packet* NewPacket(size_t body_capacity);
// Enlarges the buffer to hold `body_capacity` body bytes plus the slack; the
// node is unchanged when that fails.
bool GrowPacket(Packet* skb, size_t body_capacity);
void FreePacket(Packet* skb);
// Frees a whole list.
void FreePacketList(Packet* head);

// A complete synthetic packet with an empty body: the engine's
// connection-accepted (1) and connection-closed (2) commands.
Packet* NewSyntheticPacket(uint16_t cmd);
void MakeSynthetic(Packet* skb, uint16_t cmd);
