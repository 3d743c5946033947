/*
 * Keeps a connection's outgoing replies as a linked list with head, tail and summed footprint.
 * WriteTo drains from the head through OutboundFramer, which gives the next span of the head reply
 * and advances the progress kept in its node, and FinishHead frees each reply once it is sent.
 * DropLast and Cancel unlink from the end or the middle, keeping tail_ and bytes_ in step.
 */
#include "net/reply_queue.h"

#include <sys/socket.h>

#include <cerrno>

#include "net/inbound_framer.h"
#include "net/outbound_framer.h"
#include "net/traffic_counters.h"

namespace {

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

}  // namespace

bool ReplyQueue::Append(Packet* reply) {
  reply->next = nullptr;
  // Replies count as already scheduled only when the list was non-empty before this append.
  const bool scheduled = head_ != nullptr;
  if (tail_)
    tail_->next = reply;
  else
    head_ = reply;
  tail_ = reply;
  bytes_ += PacketFootprint(reply);
  return scheduled;
}

void ReplyQueue::DropLast(Packet* reply) {
  Packet* prev = nullptr;
  // Walks from the head to the predecessor of reply, which must be in the list.
  for (Packet* n = head_; n != reply; n = n->next) prev = n;
  (prev ? prev->next : head_) = nullptr;
  tail_ = prev;
  bytes_ -= PacketFootprint(reply);
  FreePacket(reply);
}

void ReplyQueue::FinishHead() {
  Packet* node = head_;
  head_ = node->next;
  if (!head_) tail_ = nullptr;
  bytes_ -= PacketFootprint(node);
  FreePacket(node);
}

ReplyQueue::WriteResult ReplyQueue::WriteTo(int sock) {
  WriteResult result = WriteResult::kDone;
  while (head_) {
    // A fresh framer each round starts from the progress stored in the head node, so a partly sent
    // reply resumes at the exact byte.
    OutboundFramer framer(head_);
    OutboundFramer::Span span = framer.Next();
    // A zero-size span means the head has nothing left to send; it is freed without a send.
    if (span.size == 0) {
      FinishHead();
      continue;
    }
    ssize_t sent = send(sock, span.data, span.size, MSG_NOSIGNAL);
    // Would-block and EINTR count as zero bytes sent; the zero then fails the full-span test below
    // and ends the pass as kBlocked.
    if (sent < 0 && WouldBlock(errno))
      sent = 0;
    else if (sent <= 0) {
      // Keeps send's raw return (0 or -1), not errno.
      last_error_ = static_cast<int>(sent);
      result = WriteResult::kFailed;
      break;
    }
    bytes_sent_ += static_cast<uint32_t>(sent);
    Traffic().bytes_out.fetch_add(uint64_t(sent), std::memory_order_relaxed);
    // Advance returning true means the whole reply is out.
    if (framer.Advance(static_cast<size_t>(sent))) {
      Traffic().packets_out.fetch_add(1, std::memory_order_relaxed);
      FinishHead();
      continue;
    }
    // A span sent whole but not ending the reply: the next round asks the framer for the following
    // span.
    if (static_cast<size_t>(sent) == span.size) continue;
    // The socket is full: the caller waits for it to become writable.
    result = WriteResult::kBlocked;
    break;
  }
  if (!head_) tail_ = nullptr;
  return result;
}

void ReplyQueue::Cancel(uint16_t cmd, int32_t request_id) {
  Packet* prev = nullptr;
  for (Packet* node = head_; node;) {
    Packet* next = node->next;
    PacketHeader head = node->Head();
    if (head.nCmd == cmd && node->request_id == request_id) {
      // A node with fill 0 is unlinked and freed; prev stays, so the next node is linked after it
      // and tail_ moves back when the freed node was last.
      if (node->fill == 0) {
        (prev ? prev->next : head_) = next;
        if (tail_ == node) tail_ = prev;
        bytes_ -= PacketFootprint(node);
        FreePacket(node);
        node = next;
        continue;
      }
      // A matching node with fill above 0 is only marked when the low bit of nPartMode is set; any
      // other is left to be sent whole.
      if (head.nPartMode & 1) node->cancel = 1;
    }
    prev = node;
    node = next;
  }
}

void ReplyQueue::Clear() {
  FreePacketList(head_);
  head_ = tail_ = nullptr;
  bytes_ = 0;
}

int ReplyQueue::Count() const {
  int count = 0;
  for (const Packet* node = head_; node; node = node->next) ++count;
  return count;
}
