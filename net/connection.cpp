#include "net/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "foundation/alloc.h"
#include "foundation/diag_log.h"
#include "foundation/ipv4.h"
#include "net/engine.h"
#include "net/packet_codec.h"

namespace {

uint32_t Now() {
  return static_cast<uint32_t>(time(nullptr));
}

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

bool ValidMsgLen(int32_t len) {
  return len >= 0 && len <= kMaxMsgLen;
}

// Memory a packet node holds, node and buffer, for the per-connection bound.
int64_t Footprint(const Packet* skb) {
  return static_cast<int64_t>(sizeof(Packet)) + skb->capacity;
}

}  // namespace

Connection::Connection() : last_recv_time_(Now()) {}

Connection::~Connection() = default;

void Connection::Attach(Engine* engine, int sock, uint32_t peer_network_order) {
  engine_ = engine;
  hClientFd = sock;
  peer_ = peer_network_order;
  peer_text_ = FormatIpv4(peer_network_order);
  last_recv_time_ = Now();
}

void Connection::SetKey(const uint8_t key[kIdeaKeySize]) {
  std::copy(key, key + kIdeaKeySize, key_);
  cipher_ = PacketCipher(key_);
}

void Connection::Close() {
  int sock = hClientFd;
  engine_->SetSockEvent(kSockEventRemove, sock, kInterestRead | kInterestWrite);
  engine_->ClearSlot(sock);
  FreeKaSkbList(recv_head_);
  FreeKaSkbList(send_head_);
  recv_head_ = recv_tail_ = send_head_ = send_tail_ = nullptr;
  delete this;
  close(sock);
}

// ---- receiving ----

void Connection::LinkRecv(Packet* skb) {
  skb->next = nullptr;
  if (recv_tail_)
    recv_tail_->next = skb;
  else
    recv_head_ = skb;
  recv_tail_ = skb;
}

void Connection::UnlinkRecv(Packet* skb) {
  Packet* prev = nullptr;
  for (Packet* n = recv_head_; n; prev = n, n = n->next) {
    if (n != skb) continue;
    (prev ? prev->next : recv_head_) = n->next;
    if (recv_tail_ == n) recv_tail_ = prev;
    return;
  }
}

void Connection::AppendRecv(Packet* skb) {
  LinkRecv(skb);
  queued_recv_bytes_ += Footprint(skb);
}

void Connection::RecvSkb(Engine* engine) {
  if (read_ended_) return;
  auto* buf = static_cast<uint8_t*>(KmMalloc(kRecvChunk + 1));
  if (!buf) {
    WriteLog(1, "CConnection::RecvSkb,Error,KmMalloc(20001))");
    return;
  }
  // Each read is cut into packets at once, so a pass needs no buffer beyond
  // one read and never has to drop bytes it has taken from the socket. It
  // goes on while reads come back full, and stops early once the connection
  // holds its share of memory; the rest stays in the socket until then.
  const bool already_queued = queued_recv_bytes_ > 0;
  size_t len = 0;
  int completed = 0;
  bool peer_closed = false, read_failed = false, framing_error = false;
  for (;;) {
    ssize_t got = recv(hClientFd, buf, kRecvChunk, 0);
    if (got > 0) {
      len += static_cast<size_t>(got);
      if (!ParseBytes(buf, static_cast<size_t>(got), &completed)) {
        framing_error = true;
        break;
      }
    } else if (got == 0) {
      peer_closed = true;
    } else if (!WouldBlock(errno)) {
      read_failed = true;
    }
    if (got != kRecvChunk || OverBudget()) break;
  }
  last_recv_time_ = Now();
  bytes_received_ += static_cast<uint32_t>(len);
  KmFree(buf);

  if (peer_closed || read_failed || framing_error) {
    EndReceiving(framing_error);
    return;
  }
  // Complete packets queued before this pass mean the connection is already
  // in the command queue (or the database side will post it).
  if (completed > 0 && !already_queued && !paused_ && !engine->AddEvent(kQueueCmd, hClientFd)) {
    Close();
    return;
  }
  UpdateReadInterest();
}

void Connection::EndReceiving(bool discard_packets) {
  read_ended_ = true;
  read_wanted_ = false;
  engine_->SetSockEvent(kSockEventRemove, hClientFd, kInterestRead);
  if (discard_packets) {
    FreeKaSkbList(recv_head_);
    recv_head_ = recv_tail_ = nullptr;
    queued_recv_bytes_ = 0;
  }
  Packet* closed = NewSyntheticSkb(kCmdConnectionClosed);
  if (!closed) {
    WriteLog(1, "CConnection::RecvSkb,Error,no memory,NewKaSkb");
    Close();
    return;
  }
  AppendRecv(closed);
  if (!engine_->AddEvent(kQueueCmd, hClientFd)) Close();
}

bool Connection::ParseBytes(const uint8_t* p, size_t n, int* completed) {
  while (n > 0) {
    Packet* node = (recv_tail_ && !recv_tail_->complete) ? recv_tail_ : nullptr;
    bool made = false;
    if (!node && n < static_cast<size_t>(kMsgHeadSize)) {
      // Not even a header yet: keep the bytes in a small node.
      node = NewKaSkb(200);
      if (!node) return false;
      std::memcpy(node->buf, p, n);
      node->fill = static_cast<int32_t>(n);
      LinkRecv(node);
      return true;
    }
    if (!node) {
      int32_t len;
      std::memcpy(&len, p, 4);
      if (!ValidMsgLen(len)) {
        WriteLog(1, "CConnection::RecvSkb, 1 msglen=%d", len);
        return false;
      }
      node = NewKaSkb(static_cast<size_t>(len));
      if (!node) return false;
      std::memcpy(node->buf, p, kMsgHeadSize);
      node->fill = kMsgHeadSize;
      p += kMsgHeadSize;
      n -= kMsgHeadSize;
      made = true;
    } else if (node->fill < kMsgHeadSize) {
      size_t take = std::min<size_t>(kMsgHeadSize - node->fill, n);
      std::memcpy(node->buf + node->fill, p, take);
      node->fill += static_cast<int32_t>(take);
      p += take;
      n -= take;
      if (node->fill < kMsgHeadSize) return true;
      int32_t len = node->MsgLen();
      if (!ValidMsgLen(len)) {
        WriteLog(1, "CConnection::error, RecvSkb,msglen=%d", len);
        return false;
      }
      if (len > 200 && !GrowKaSkb(node, static_cast<size_t>(len))) return false;
    }

    const int32_t total = kMsgHeadSize + node->MsgLen();
    if (node->Head().nPartMode == 0) {
      size_t copy = std::min<size_t>(total - node->fill, n);
      std::memcpy(node->buf + node->fill, p, copy);
      node->fill += static_cast<int32_t>(copy);
      p += copy;
      n -= copy;
    } else {
      bool abandoned = false;
      if (!ParseParts(node, p, n, &abandoned)) {
        if (made) FreeKaSkb(node);
        return false;
      }
      if (abandoned) {
        // A zero part withdraws the message; the stream goes on behind it.
        if (!made) UnlinkRecv(node);
        FreeKaSkb(node);
        continue;
      }
    }
    if (node->fill == total) {
      node->complete = 1;
      ++*completed;
      queued_recv_bytes_ += Footprint(node);
    }
    if (made) LinkRecv(node);
  }
  return true;
}

bool Connection::ParseParts(Packet* node, const uint8_t*& p, size_t& n, bool* abandoned) {
  const int32_t len = node->MsgLen();
  while (n > 0 && node->fill < kMsgHeadSize + len) {
    if (node->prefix_progress < 4) {
      size_t take = std::min<size_t>(4 - node->prefix_progress, n);
      std::memcpy(node->prefix + node->prefix_progress, p, take);
      node->prefix_progress += static_cast<uint8_t>(take);
      p += take;
      n -= take;
      if (node->prefix_progress < 4) return true;
      int32_t part;
      std::memcpy(&part, node->prefix, 4);
      if (part < 0 || part > kMaxRecvPartLen) {
        WriteLog(1, "CConnection::RecvSkb error,nPartLen=%d", part);
        return false;
      }
      if (part == 0) {
        *abandoned = true;
        return true;
      }
      if (node->parts_done + part > len) {
        WriteLog(1, "CConnection::RecvSkb11 error,msglen=%d, cpylen=%d", len, node->parts_done + part);
        return false;
      }
      node->part_len = part;
    }
    int32_t in_part = node->fill - kMsgHeadSize - node->parts_done;
    size_t copy = std::min<size_t>(node->part_len - in_part, n);
    std::memcpy(node->buf + node->fill, p, copy);
    node->fill += static_cast<int32_t>(copy);
    p += copy;
    n -= copy;
    if (in_part + static_cast<int32_t>(copy) == node->part_len) {
      node->parts_done += node->part_len;
      node->prefix_progress = 0;
    }
  }
  return true;
}

// ---- handling ----

void Connection::Resume() {
  paused_ = false;
  if (recv_head_ && recv_head_->complete) engine_->AddEvent(kQueueCmd, hClientFd);
}

void Connection::DealSkb() {
  while (recv_head_) {
    Packet* node = recv_head_;
    if (!node->complete || paused_) break;
    recv_head_ = node->next;
    if (!recv_head_) recv_tail_ = nullptr;
    node->next = nullptr;
    queued_recv_bytes_ -= Footprint(node);
    int32_t received_len = node->MsgLen();
    if (!CheckInboundSkb(cipher_, &node)) {
      FreeKaSkb(node);
      WriteLog(1, "CConnection::DealSkb,Error,InvaluePkt from %s,len=%d,%d", peer_text_.c_str(), received_len,
               0);
      Close();
      return;
    }
    int rc = DealCmd(node);
    FreeKaSkb(node);
    if (rc >= 0) continue;
    if (rc == -2) {
      Close();
      return;
    }
    WriteLog(1, "KConnection::DealSkb,Error,DealCmd,ret=%d,%d", rc, 0);
    if (rc != -3) Close();
    return;
  }
  if (!recv_head_) recv_tail_ = nullptr;
  UpdateReadInterest();
}

// ---- sending ----

void Connection::QueueReply(Packet* skb) {
  skb->next = nullptr;
  // A non-empty send list already has its send scheduled: either the socket
  // is in the send queue or it waits to become writable. Posting it again
  // for every reply would let one peer that does not read fill the queue,
  // and replies to everyone else would then be refused.
  const bool scheduled = send_head_ != nullptr;
  if (send_tail_)
    send_tail_->next = skb;
  else
    send_head_ = skb;
  send_tail_ = skb;
  const int64_t size = Footprint(skb);
  pending_send_bytes_ += size;
  if (scheduled || engine_->AddEvent(kQueueSend, hClientFd)) return;
  // Refused by the queue: take the reply back out, nothing is sent.
  Packet* prev = nullptr;
  for (Packet* n = send_head_; n != skb; n = n->next) prev = n;
  (prev ? prev->next : send_head_) = nullptr;
  send_tail_ = prev;
  pending_send_bytes_ -= size;
  FreeKaSkb(skb);
}

void Connection::FinishSendHead() {
  Packet* node = send_head_;
  send_head_ = node->next;
  if (!send_head_) send_tail_ = nullptr;
  pending_send_bytes_ -= Footprint(node);
  FreeKaSkb(node);
}

void Connection::SendSkb(Engine* engine) {
  while (send_head_) {
    Packet* node = send_head_;
    const int32_t total = kMsgHeadSize + node->MsgLen();
    const bool parted = node->Head().nPartMode & 1;
    const uint8_t* from;
    size_t want;
    bool prefix = false, body_data = false;
    if (!parted || node->fill < kMsgHeadSize) {
      from = node->buf + node->fill;
      want = (parted ? kMsgHeadSize : total) - node->fill;
    } else if (node->prefix_progress < 4) {
      if (node->prefix_progress == 0) {
        // (Re)arm the prefix of the part that starts here; a cancelled reply
        // announces 0, which ends it.
        node->part_len = node->cancel ? 0 : std::min(kSendPartLen, total - node->fill);
        std::memcpy(node->prefix, &node->part_len, 4);
      }
      from = node->prefix + node->prefix_progress;
      want = 4 - node->prefix_progress;
      prefix = true;
    } else {
      int32_t part_start = kMsgHeadSize + (node->fill - kMsgHeadSize) / kSendPartLen * kSendPartLen;
      from = node->buf + node->fill;
      want = part_start + node->part_len - node->fill;
      body_data = true;
    }

    ssize_t sent = send(hClientFd, from, want, MSG_NOSIGNAL);
    if (sent > 0) bytes_sent_ += static_cast<uint32_t>(sent);
    if (sent == static_cast<ssize_t>(want)) {
      if (prefix) {
        node->prefix_progress = 4;
        if (node->part_len == 0) FinishSendHead();
        continue;
      }
      node->fill += static_cast<int32_t>(sent);
      if (body_data) node->prefix_progress = 0;  // the next part needs its prefix
      if (node->fill == total) FinishSendHead();
      continue;
    }
    if (sent == 0 || (sent < 0 && !WouldBlock(errno))) {
      WriteLog(1, "CConnection::SendSkb,Error,nSend=%d", static_cast<int>(sent));
      Close();
      return;
    }
    if (sent > 0) {
      if (prefix)
        node->prefix_progress += static_cast<uint8_t>(sent);
      else
        node->fill += static_cast<int32_t>(sent);
    }
    if (body_data) node->prefix_progress = 5;
    engine->SetSockEvent(kSockEventAdd, hClientFd, kInterestWrite);
    UpdateReadInterest();
    return;
  }
  send_tail_ = nullptr;
  UpdateReadInterest();
}

void Connection::CancelReply(uint16_t cmd, int32_t request_id) {
  Packet* prev = nullptr;
  for (Packet* node = send_head_; node;) {
    Packet* next = node->next;
    PacketHeader head = node->Head();
    if (head.nCmd == cmd && node->request_id == request_id) {
      if (node->fill == 0) {
        (prev ? prev->next : send_head_) = next;
        if (send_tail_ == node) send_tail_ = prev;
        pending_send_bytes_ -= Footprint(node);
        FreeKaSkb(node);
        node = next;
        continue;
      }
      if (head.nPartMode & 1) node->cancel = 1;
    }
    prev = node;
    node = next;
  }
}

bool Connection::OverBudget() const {
  return pending_send_bytes_ > kMaxPendingBytes || queued_recv_bytes_ > kMaxPendingBytes;
}

void Connection::UpdateReadInterest() {
  bool want = !read_ended_ && !OverBudget();
  if (want == read_wanted_) return;
  read_wanted_ = want;
  engine_->SetSockEvent(want ? kSockEventAdd : kSockEventRemove, hClientFd, kInterestRead);
}

int SendReply(Connection* connection, uint8_t flags, uint8_t part_mode, uint16_t cmd, int32_t param,
              const void* body, int32_t length, int32_t request_id) {
  Packet* skb = BuildSkb(&connection->Cipher(), flags, part_mode, cmd, param, body, length, request_id);
  if (!skb) return -1;
  connection->QueueReply(skb);
  return 0;
}
