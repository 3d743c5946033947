/*
 * Allocates, grows and frees packet nodes, whose one buffer holds header, body and slack, and
 * turns nodes into complete header-only synthetic packets.
 */
#include "net/packet.h"

#include "foundation/alloc.h"

Packet* NewPacket(size_t body_capacity) {
  auto* skb = static_cast<Packet*>(KmCalloc(sizeof(Packet)));
  if (!skb) return nullptr;
  size_t size = kMsgHeadSize + body_capacity + kPacketSlack;
  skb->buf = static_cast<uint8_t*>(KmMalloc(size));
  if (!skb->buf) {
    KmFree(skb);
    return nullptr;
  }
  // The node comes zeroed from KmCalloc, but of the buffer only the header is cleared; capacity
  // counts header, body and slack together.
  std::memset(skb->buf, 0, kMsgHeadSize);
  skb->capacity = static_cast<uint32_t>(size);
  return skb;
}

bool GrowPacket(Packet* skb, size_t body_capacity) {
  size_t size = kMsgHeadSize + body_capacity + kPacketSlack;
  // Never shrinks: a request at or below the current capacity succeeds without touching the
  // buffer.
  if (size <= skb->capacity) return true;
  auto* grown = static_cast<uint8_t*>(KmRealloc(skb->buf, size));
  if (!grown) return false;
  skb->buf = grown;
  skb->capacity = static_cast<uint32_t>(size);
  return true;
}

void FreePacket(Packet* skb) {
  if (!skb) return;
  KmFree(skb->buf);
  KmFree(skb);
}

void FreePacketList(Packet* head) {
  while (head) {
    Packet* next = head->next;
    FreePacket(head);
    head = next;
  }
}

void MakeSynthetic(Packet* skb, uint16_t cmd) {
  PacketHeader h{};
  h.nCmd = cmd;
  skb->SetHead(h);
  // The zeroed header gives nMsgLen 0, so fill at the header size means the whole packet is
  // present.
  skb->fill = kMsgHeadSize;
  skb->complete = 1;
  skb->next = nullptr;
}

Packet* NewSyntheticPacket(uint16_t cmd) {
  Packet* skb = NewPacket(0);
  if (skb) MakeSynthetic(skb, cmd);
  return skb;
}
