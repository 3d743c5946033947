/*
 * Runs a connection's read pass. Read pulls chunks from the socket into one temporary buffer and
 * hands each straight to the framer, whose sink appends finished packets to packets_. At the end
 * it updates the idle clock and the traffic counters. End and Clear reset the framer and the
 * packet list; SetReadWanted records whether read interest must change.
 */
#include "net/receiver.h"

#include <sys/socket.h>

#include <cerrno>
#include <ctime>

#include "foundation/alloc.h"
#include "foundation/diag_log.h"
#include "net/proxy_header_parser.h"
#include "net/traffic_counters.h"

namespace {

uint32_t Now() {
  return static_cast<uint32_t>(time(nullptr));
}

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

class PacketSink : public InboundFramer::Sink {
 public:
  explicit PacketSink(ReceivedPackets* packets) : packets_(packets) {}
  void Complete(Packet* packet) override {
    packets_->Append(packet);
    ++completed;
  }
  int completed = 0;

 private:
  ReceivedPackets* packets_;
};

}  // namespace

Receiver::Receiver() : last_recv_time_(Now()) {}

void Receiver::Touch() {
  last_recv_time_ = Now();
}

Receiver::Pass Receiver::Read(int sock, int32_t max_body_first, int64_t other_bytes, int64_t budget) {
  auto* buf = static_cast<uint8_t*>(KmMalloc(kRecvChunk + 1));
  if (!buf) {
    WriteLog(kLogError, "CConnection::RecvSkb,Error,KmMalloc(20001))");
    return {Outcome::kNoBuffer, 0};
  }
  size_t len = 0;
  PacketSink sink(&packets_);
  Outcome outcome = Outcome::kOpen;
  for (;;) {
    ssize_t got = recv(sock, buf, kRecvChunk, 0);
    if (got > 0) {
      // Only the very first bytes of the stream are checked for a signature: nothing received in
      // earlier passes and nothing yet in this one.
      const bool stream_start = bytes_received_ == 0 && len == 0;
      if (stream_start && ProxyHeaderParser::StartsWithSignature(buf, static_cast<size_t>(got))) {
        // The bytes of that read are not added to len, so they count neither as received nor as
        // traffic.
        outcome = Outcome::kProxyHeader;
        break;
      }
      len += static_cast<size_t>(got);
      // Once a packet already waits, from this pass or an earlier one, later bodies get the
      // general kMaxMsgLen bound.
      const int32_t max_body = packets_.Empty() ? max_body_first : kMaxMsgLen;
      if (!framer_.Feed(buf, static_cast<size_t>(got), max_body, &sink)) {
        outcome = Outcome::kBroken;
        break;
      }
    } else if (got == 0 || !WouldBlock(errno)) {
      outcome = Outcome::kEnded;  // the peer closed, or the read failed
    }
    // Any read short of a full chunk ends the pass, including 0 and errors, so EINTR ends it too
    // with outcome kOpen. Example: budget 100000, replies 60000, held 45000: the loop stops after
    // this chunk.
    if (got != kRecvChunk || other_bytes + HeldBytes() > budget) break;
  }
  // The idle clock is refreshed after every pass, including one that read nothing or ended.
  last_recv_time_ = Now();
  bytes_received_ += static_cast<uint32_t>(len);
  Traffic().bytes_in.fetch_add(len, std::memory_order_relaxed);
  Traffic().packets_in.fetch_add(uint64_t(sink.completed), std::memory_order_relaxed);
  KmFree(buf);
  return {outcome, sink.completed};
}

void Receiver::End(bool discard_packets) {
  ended_ = true;
  // Cleared without reporting a change, so a later SetReadWanted(false) returns false.
  read_wanted_ = false;
  // The peer has gone (or broke the framing): a packet it did not finish
  // never will be, so it must not hold the connection-closed packet back.
  framer_.Reset();
  if (discard_packets) packets_.Clear();
}

void Receiver::Clear() {
  framer_.Reset();
  packets_.Clear();
}

bool Receiver::SetReadWanted(bool want) {
  // Returns true only on a change, so the caller alters the poller registration just when it must
  // differ.
  if (want == read_wanted_) return false;
  read_wanted_ = want;
  return true;
}
