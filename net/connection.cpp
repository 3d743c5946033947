#include "net/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/diag_log.h"
#include "foundation/ipv4.h"
#include "net/engine.h"
#include "net/packet_codec.h"

void Connection::Attach(Engine* engine, int sock, uint32_t peer_network_order, bool counted) {
  engine_ = engine;
  sock_ = sock;
  peer_.address = peer_network_order;
  peer_.text = FormatIpv4(peer_network_order);
  peer_.counted = counted;
  peer_.addressed = true;
  receiver_.Touch();
}

void Connection::ExpectProxyHeader() {
  proxy_header_ = std::make_unique<ProxyHeaderReader>();
  peer_.addressed = false;
}

void Connection::Close() {
  int sock = sock_;
  engine_->poller().Change(InterestChange::kRemove, sock, Interest::kRead | Interest::kWrite);
  engine_->ClearSlot(sock);
  if (peer_.counted) engine_->caps().Release(peer_.address, peer_.addressed);
  receiver_.Clear();
  replies_.Clear();
  delete this;
  close(sock);
}

// ---- receiving ----

void Connection::ReadSocket(bool deal_now) {
  if (receiver_.Ended()) return;
  if (proxy_header_ && !ReadProxyHeader()) return;
  const Receiver::Pass pass = receiver_.Read(sock_, PastLogin() ? kMaxMsgLen : kPreLoginMaxBody,
                                             replies_.Bytes(), kMaxConnectionBytes);
  if (pass.outcome == Receiver::Outcome::kNoBuffer) return;
  if (pass.outcome == Receiver::Outcome::kProxyHeader)
    WriteLog(kLogError, "Error,PROXY header from %s,not expected from this address (ProxyProtocolFrom)",
             peer_.text.c_str());
  if (pass.outcome != Receiver::Outcome::kOpen) {
    // Peer closed, read failed or framing broke: stop reading and queue the
    // connection-closed packet (the connection is closed at once when that
    // packet cannot be made or queued).
    receiver_.End(pass.outcome != Receiver::Outcome::kEnded);
    engine_->poller().Change(InterestChange::kRemove, sock_, Interest::kRead);
    Packet* closed = NewSyntheticPacket(kCmdConnectionClosed);
    if (!closed) {
      WriteLog(kLogError, "CConnection::RecvSkb,Error,no memory,NewKaSkb");
      Close();
      return;
    }
    AppendRecv(closed);
    if (!PostHandling()) Close();
    return;
  }
  if (pass.completed > 0) {
    if (deal_now && !handling_.posted && !handling_.paused) {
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

// ---- the PROXY header of a load balancer's connection ----

bool Connection::ReadProxyHeader() {
  const ProxyHeaderReader::Result result = proxy_header_->Read(sock_);
  if (result == ProxyHeaderReader::Result::kMore) return false;
  if (result == ProxyHeaderReader::Result::kRefused) {
    WriteLog(kLogError, "Error,PROXY header from %s,%s", peer_.text.c_str(), proxy_header_->Why());
    Close();
    return false;
  }
  // A health check (LOCAL) is the balancer's own connection.
  const uint32_t client = proxy_header_->Client(peer_.address);
  if (!engine_->caps().AssignAddress(client)) {
    WriteLog(kLogError, "Error,PROXY header from %s,client %s over the cap per address", peer_.text.c_str(),
             FormatIpv4(client).c_str());
    Close();
    return false;
  }
  proxy_header_.reset();
  peer_.address = client;
  peer_.text = FormatIpv4(client);
  peer_.addressed = true;
  // The client's own pre-login time starts now.
  receiver_.Touch();
  Packet* accepted = NewSyntheticPacket(kCmdConnectionAccepted);
  if (!accepted) {
    WriteLog(kLogError, "Error,new pConnection()");
    Close();
    return false;
  }
  AppendRecv(accepted);
  if (!PostHandling()) {
    WriteLog(kLogError, "Error,AddEvent");
    Close();
    return false;
  }
  return true;
}

bool Connection::PostHandling() {
  if (handling_.posted || handling_.paused || receiver_.Packets().Empty()) return true;
  if (!engine_->queues().Post(QueueKind::kCommand, sock_)) return false;
  handling_.posted = true;
  return true;
}

// ---- handling ----

void Connection::Resume() {
  handling_.paused = false;
  PostHandling();
}

void Connection::HandlePackets() {
  handling_.posted = false;
  // A handler that releases the slot lock for a while (to visit other
  // sessions) lets another worker lock it and read more packets; those wait
  // for the handler's own loop, so one connection's packets never run on two
  // threads at once and keep their order.
  if (handling_.dealing) return;
  handling_.dealing = true;
  ReceivedPackets& packets = receiver_.Packets();
  while (!packets.Empty() && !handling_.paused) {
    const bool last_after_close = receiver_.Ended() && packets.OnlyOne();
    if (replies_.Bytes() > kMaxConnectionBytes && !last_after_close) {
      // Replies the peer has not taken fill the bound: the packets wait
      // until it drains them. A peer that has gone will never drain them;
      // its requests are dropped, its connection-closed packet is handled.
      if (!receiver_.Ended()) {
        handling_.waiting_for_drain = true;
        break;
      }
      FreePacket(packets.PopFront());
      continue;
    }
    Packet* node = packets.PopFront();
    const int32_t received_len = node->MsgLen();
    const bool logged_in = PastLogin();
    const int32_t max_plain = logged_in ? kMaxUncompressedLen : kPreLoginMaxBody;
    if ((!logged_in && received_len > kPreLoginMaxBody) || !CheckInboundPacket(cipher_, &node, max_plain)) {
      FreePacket(node);
      WriteLog(kLogError, "CConnection::DealSkb,Error,InvaluePkt from %s,len=%d,%d", peer_.text.c_str(),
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
  handling_.dealing = false;
  UpdateReadInterest();
}

// ---- sending ----

void Connection::QueueReply(Packet* skb) {
  // A non-empty list already has its send scheduled.
  if (replies_.Append(skb)) return;
  // Written by this thread: no hand-over, no second lock of the slot.
  if (WriteQueued() != ReplyQueue::WriteResult::kFailed) return;
  // The caller still uses the connection: the send thread meets the error
  // again and closes it.
  if (engine_->queues().Post(QueueKind::kSend, sock_)) return;
  // Refused by the queue: nothing more goes out; the reaper ends it.
  replies_.Clear();
}

void Connection::QueueReplyForSendThread(Packet* skb) {
  if (replies_.Append(skb) || engine_->queues().Post(QueueKind::kSend, sock_)) return;
  // Refused by the queue: take the reply back out, nothing is sent.
  replies_.DropLast(skb);
}

ReplyQueue::WriteResult Connection::WriteQueued() {
  const ReplyQueue::WriteResult result = replies_.WriteTo(sock_);
  // The socket is full: the send thread goes on once it is writable.
  if (result == ReplyQueue::WriteResult::kBlocked)
    engine_->poller().Change(InterestChange::kAdd, sock_, Interest::kWrite);
  if (handling_.waiting_for_drain && replies_.Bytes() <= kMaxConnectionBytes) {
    handling_.waiting_for_drain = false;
    PostHandling();
  }
  UpdateReadInterest();
  return result;
}

void Connection::WriteReplies() {
  if (WriteQueued() == ReplyQueue::WriteResult::kFailed) {
    WriteLog(kLogError, "CConnection::SendSkb,Error,nSend=%d", replies_.LastError());
    Close();
  }
}

void Connection::UpdateReadInterest() {
  bool want = !receiver_.Ended() && HeldBytes() <= kMaxConnectionBytes;
  if (!receiver_.SetReadWanted(want)) return;
  engine_->poller().Change(want ? InterestChange::kAdd : InterestChange::kRemove, sock_, Interest::kRead);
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
