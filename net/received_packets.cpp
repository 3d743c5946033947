/*
 * Keeps a singly linked list with head and tail so Append and PopFront take constant time, and
 * bytes_ holds the summed PacketFootprint of the nodes in it.
 */
#include "net/received_packets.h"

#include "net/inbound_framer.h"

void ReceivedPackets::Append(Packet* packet) {
  packet->next = nullptr;
  if (tail_)
    tail_->next = packet;
  else
    head_ = packet;
  tail_ = packet;
  bytes_ += PacketFootprint(packet);
}

Packet* ReceivedPackets::PopFront() {
  Packet* node = head_;
  if (!node) return nullptr;
  head_ = node->next;
  // When the last node leaves, tail_ is cleared too, or the next Append would link onto a packet
  // the caller frees.
  if (!head_) tail_ = nullptr;
  node->next = nullptr;
  bytes_ -= PacketFootprint(node);
  return node;
}

void ReceivedPackets::Clear() {
  FreePacketList(head_);
  head_ = tail_ = nullptr;
  bytes_ = 0;
}
