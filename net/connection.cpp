#include "net/connection.h"
#include "net/traffic_counters.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "foundation/alloc.h"
#include "foundation/diag_log.h"
#include "foundation/ipv4.h"
#include "net/engine.h"
#include "net/outbound_framer.h"
#include "net/packet_codec.h"

namespace {

uint32_t Now() {
  return static_cast<uint32_t>(time(nullptr));
}

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Memory a packet node holds, node and buffer, for the per-connection bound.
int64_t Footprint(const Packet* skb) {
  return PacketFootprint(skb);
}

}  // namespace

Connection::Connection() : last_recv_time_(Now()) {}

Connection::~Connection() = default;

void Connection::Attach(Engine* engine, int sock, uint32_t peer_network_order) {
  engine_ = engine;
  sock_ = sock;
  peer_ = peer_network_order;
  peer_text_ = FormatIpv4(peer_network_order);
  last_recv_time_ = Now();
}

void Connection::SetKey(const uint8_t key[kIdeaKeySize]) {
  std::copy(key, key + kIdeaKeySize, key_);
  cipher_ = PacketCipher(key_);
}

void Connection::Close() {
  int sock = sock_;
  engine_->SetSockEvent(kSockEventRemove, sock, kInterestRead | kInterestWrite);
  engine_->ClearSlot(sock);
  if (counted_) engine_->ConnectionGone(peer_);
  framer_.Reset();
  FreePacketList(recv_head_);
  FreePacketList(send_head_);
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

void Connection::AppendRecv(Packet* skb) {
  LinkRecv(skb);
  queued_recv_bytes_ += Footprint(skb);
}

class Connection::RecvSink : public InboundFramer::Sink {
 public:
  explicit RecvSink(Connection* c) : c_(c) {}
  void Complete(Packet* packet) override {
    c_->AppendRecv(packet);
    ++completed;
  }
  int completed = 0;

 private:
  Connection* c_;
};

int32_t Connection::MaxBodyNow() const {
  // Before login only small packets are framed; packets that already wait
  // may be the login, so then the bound is checked again when handling.
  return PastLogin() || recv_head_ ? kMaxMsgLen : kPreLoginMaxBody;
}

void Connection::ReadSocket(Engine* engine, bool deal_now) {
  if (read_ended_) return;
  auto* buf = static_cast<uint8_t*>(KmMalloc(kRecvChunk + 1));
  if (!buf) {
    WriteLog(kLogError, "CConnection::RecvSkb,Error,KmMalloc(20001))");
    return;
  }
  // Each read is cut into packets at once, so a pass needs no buffer beyond
  // one read and never has to drop bytes it has taken from the socket. It
  // goes on while reads come back full, and stops early once the connection
  // holds its share of memory; the rest stays in the socket until then.
  size_t len = 0;
  RecvSink sink(this);
  bool peer_closed = false, read_failed = false, framing_error = false;
  for (;;) {
    ssize_t got = recv(sock_, buf, kRecvChunk, 0);
    if (got > 0) {
      len += static_cast<size_t>(got);
      if (!framer_.Feed(buf, static_cast<size_t>(got), MaxBodyNow(), &sink)) {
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
  Traffic().bytes_in.fetch_add(len, std::memory_order_relaxed);
  Traffic().packets_in.fetch_add(uint64_t(sink.completed), std::memory_order_relaxed);
  KmFree(buf);

  if (peer_closed || read_failed || framing_error) {
    EndReceiving(framing_error);
    return;
  }
  if (sink.completed > 0) {
    if (deal_now && !in_cmd_queue_ && !paused_) {
      HandlePackets();  // may close the connection; it updates the read interest
      return;
    }
    if (!PostHandling()) {
      Close();
      return;
    }
  }
  UpdateReadInterest();
}

void Connection::EndReceiving(bool discard_packets) {
  read_ended_ = true;
  read_wanted_ = false;
  engine_->SetSockEvent(kSockEventRemove, sock_, kInterestRead);
  // The peer has gone (or broke the framing): a packet it did not finish
  // never will be, so it must not hold the connection-closed packet back.
  framer_.Reset();
  if (discard_packets) {
    FreePacketList(recv_head_);
    recv_head_ = recv_tail_ = nullptr;
    queued_recv_bytes_ = 0;
  }
  Packet* closed = NewSyntheticPacket(kCmdConnectionClosed);
  if (!closed) {
    WriteLog(kLogError, "CConnection::RecvSkb,Error,no memory,NewKaSkb");
    Close();
    return;
  }
  AppendRecv(closed);
  if (!PostHandling()) Close();
}

bool Connection::PostHandling() {
  if (in_cmd_queue_ || paused_ || !recv_head_) return true;
  if (!engine_->AddEvent(kQueueCmd, sock_)) return false;
  in_cmd_queue_ = true;
  return true;
}

// ---- handling ----

void Connection::Resume() {
  paused_ = false;
  PostHandling();
}

void Connection::HandlePackets() {
  in_cmd_queue_ = false;
  // A handler that releases the slot lock for a while (to visit other
  // sessions) lets another worker lock it and read more packets; those wait
  // for the handler's own loop, so one connection's packets never run on two
  // threads at once and keep their order.
  if (dealing_) return;
  dealing_ = true;
  while (recv_head_ && !paused_) {
    Packet* node = recv_head_;
    const bool last_after_close = read_ended_ && node == recv_tail_;
    if (RepliesOverBudget() && !last_after_close) {
      // Replies the peer has not taken fill the bound: the packets wait
      // until it drains them. A peer that has gone will never drain them;
      // its requests are dropped, its connection-closed packet is handled.
      if (!read_ended_) {
        waiting_for_drain_ = true;
        break;
      }
      recv_head_ = node->next;
      if (!recv_head_) recv_tail_ = nullptr;
      queued_recv_bytes_ -= Footprint(node);
      FreePacket(node);
      continue;
    }
    recv_head_ = node->next;
    if (!recv_head_) recv_tail_ = nullptr;
    node->next = nullptr;
    queued_recv_bytes_ -= Footprint(node);
    const int32_t received_len = node->MsgLen();
    const bool logged_in = PastLogin();
    const int32_t max_plain = logged_in ? kMaxUncompressedLen : kPreLoginMaxBody;
    if ((!logged_in && received_len > kPreLoginMaxBody) || !CheckInboundPacket(cipher_, &node, max_plain)) {
      FreePacket(node);
      WriteLog(kLogError, "CConnection::DealSkb,Error,InvaluePkt from %s,len=%d,%d", peer_text_.c_str(),
               received_len, 0);
      Close();
      return;
    }
    int rc = DealCmd(node);
    FreePacket(node);
    if (rc >= 0) continue;
    // Below, the connection closes or is already gone (-3): nothing of it is
    // touched again.
    if (rc == -2) {
      Close();
      return;
    }
    WriteLog(kLogError, "KConnection::DealSkb,Error,DealCmd,ret=%d,%d", rc, 0);
    if (rc != -3) Close();
    return;
  }
  dealing_ = false;
  if (!recv_head_) recv_tail_ = nullptr;
  UpdateReadInterest();
}

// ---- sending ----

// A non-empty send list already has its send scheduled: the socket waits to
// become writable, or is in the send queue. Returns whether it had.
bool Connection::AppendToSendList(Packet* skb) {
  skb->next = nullptr;
  const bool scheduled = send_head_ != nullptr;
  if (send_tail_)
    send_tail_->next = skb;
  else
    send_head_ = skb;
  send_tail_ = skb;
  pending_send_bytes_ += Footprint(skb);
  return scheduled;
}

void Connection::QueueReply(Packet* skb) {
  if (AppendToSendList(skb)) return;
  // Written by this thread: no hand-over, no second lock of the slot.
  switch (WriteQueued()) {
    case WriteResult::kDone:
    case WriteResult::kBlocked:
      return;
    case WriteResult::kFailed:
      // The caller still uses the connection: the send thread meets the
      // error again and closes it.
      if (engine_->AddEvent(kQueueSend, sock_)) return;
      // Refused by the queue: nothing more goes out; the reaper ends it.
      FreePacketList(send_head_);
      send_head_ = send_tail_ = nullptr;
      pending_send_bytes_ = 0;
      return;
  }
}

void Connection::QueueReplyForSendThread(Packet* skb) {
  if (AppendToSendList(skb) || engine_->AddEvent(kQueueSend, sock_)) return;
  // Refused by the queue: take the reply back out, nothing is sent.
  Packet* prev = nullptr;
  for (Packet* n = send_head_; n != skb; n = n->next) prev = n;
  (prev ? prev->next : send_head_) = nullptr;
  send_tail_ = prev;
  pending_send_bytes_ -= Footprint(skb);
  FreePacket(skb);
}

void Connection::FinishSendHead() {
  Packet* node = send_head_;
  send_head_ = node->next;
  if (!send_head_) send_tail_ = nullptr;
  pending_send_bytes_ -= Footprint(node);
  FreePacket(node);
}

Connection::WriteResult Connection::WriteQueued() {
  WriteResult result = WriteResult::kDone;
  while (send_head_) {
    OutboundFramer framer(send_head_);
    OutboundFramer::Span span = framer.Next();
    if (span.size == 0) {
      FinishSendHead();
      continue;
    }
    ssize_t sent = send(sock_, span.data, span.size, MSG_NOSIGNAL);
    if (sent < 0 && WouldBlock(errno)) sent = 0;
    else if (sent <= 0) {
      last_send_error_ = static_cast<int>(sent);
      result = WriteResult::kFailed;
      break;
    }
    bytes_sent_ += static_cast<uint32_t>(sent);
    Traffic().bytes_out.fetch_add(uint64_t(sent), std::memory_order_relaxed);
    if (framer.Advance(static_cast<size_t>(sent))) {
      Traffic().packets_out.fetch_add(1, std::memory_order_relaxed);
      FinishSendHead();
      continue;
    }
    if (static_cast<size_t>(sent) == span.size) continue;
    // The socket is full: the send thread goes on once it is writable.
    engine_->SetSockEvent(kSockEventAdd, sock_, kInterestWrite);
    result = WriteResult::kBlocked;
    break;
  }
  if (!send_head_) send_tail_ = nullptr;
  if (waiting_for_drain_ && !RepliesOverBudget()) {
    waiting_for_drain_ = false;
    PostHandling();
  }
  UpdateReadInterest();
  return result;
}

void Connection::WriteReplies(Engine* engine) {
  if (WriteQueued() == WriteResult::kFailed) {
    WriteLog(kLogError, "CConnection::SendSkb,Error,nSend=%d", last_send_error_);
    Close();
  }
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
        FreePacket(node);
        node = next;
        continue;
      }
      if (head.nPartMode & 1) node->cancel = 1;
    }
    prev = node;
    node = next;
  }
}

void Connection::UpdateReadInterest() {
  bool want = !read_ended_ && !OverBudget();
  if (want == read_wanted_) return;
  read_wanted_ = want;
  engine_->SetSockEvent(want ? kSockEventAdd : kSockEventRemove, sock_, kInterestRead);
}

int SendReply(Connection* connection, uint8_t flags, uint8_t part_mode, uint16_t cmd, int32_t param,
              const void* body, int32_t length, int32_t request_id) {
  Packet* skb = BuildPacket(&connection->Cipher(), flags, part_mode, cmd, param, body, length, request_id);
  if (!skb) return -1;
  connection->QueueReply(skb);
  return 0;
}

int SendNotice(Connection* connection, uint8_t flags, uint16_t cmd, int32_t param, const void* body,
               int32_t length) {
  Packet* skb = BuildPacket(&connection->Cipher(), flags, 0, cmd, param, body, length, 0);
  if (!skb) return -1;
  connection->QueueReplyForSendThread(skb);
  return 0;
}
