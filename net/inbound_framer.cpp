/*
 * Cuts a byte stream into packets however it is chunked: Feed steps a state machine through the
 * header, then a whole body or alternating part prefixes and part data, building the packet in
 * partial_, which Emit hands to the sink before the next header starts. Fail frees the packet
 * being built and makes Feed return false; HeldBytes counts only that packet.
 */
#include "net/inbound_framer.h"

#include <algorithm>
#include <cstring>

#include "foundation/diag_log.h"

int64_t InboundFramer::HeldBytes() const {
  return partial_ ? PacketFootprint(partial_) : 0;
}

void InboundFramer::Reset() {
  FreePacket(partial_);
  partial_ = nullptr;
  state_ = State::kHeader;
}

bool InboundFramer::Fail() {
  Reset();
  return false;
}

bool InboundFramer::Reserve(size_t fill_after) {
  const size_t have = partial_->capacity - kMsgHeadSize - kPacketSlack;
  const size_t need = fill_after - kMsgHeadSize;
  if (need <= have) return true;
  const size_t announced = static_cast<size_t>(partial_->MsgLen());
  // Grows to at least what is needed, doubling otherwise, never past the announced length: with
  // room for 1024, 1500 needed and 100000 announced it asks for 2048; with 1800 announced, 1800.
  return GrowPacket(partial_, std::min(announced, std::max(need, 2 * have)));
}

void InboundFramer::Emit(Sink* sink) {
  Packet* done = partial_;
  partial_ = nullptr;
  state_ = State::kHeader;
  done->complete = 1;
  done->next = nullptr;
  sink->Complete(done);
}

bool InboundFramer::Feed(const uint8_t* p, size_t n, int32_t max_body, Sink* sink) {
  // One call may complete several packets and leave the next one partial in partial_, resumed by
  // the following call.
  while (n > 0) {
    if (!partial_) {
      partial_ = NewPacket(kInitialBody);
      if (!partial_) return Fail();
      state_ = State::kHeader;
    }
    Packet* node = partial_;
    switch (state_) {
      case State::kHeader: {
        const bool one_piece = node->fill == 0 && n >= static_cast<size_t>(kMsgHeadSize);
        size_t take = std::min<size_t>(kMsgHeadSize - node->fill, n);
        std::memcpy(node->buf + node->fill, p, take);
        node->fill += static_cast<int32_t>(take);
        p += take;
        n -= take;
        if (node->fill < kMsgHeadSize) return true;
        const int32_t len = node->MsgLen();
        // The length is checked before any body is reserved, so max_body bounds the allocation;
        // one_piece only picks the log line.
        if (len < 0 || len > max_body) {
          if (one_piece)
            WriteLog(kLogError, "CConnection::RecvSkb, 1 msglen=%d", len);
          else
            WriteLog(kLogError, "CConnection::error, RecvSkb,msglen=%d", len);
          return Fail();
        }
        state_ = node->Head().nPartMode ? State::kPartPrefix : State::kBody;
        // An empty body completes at once, in part mode too; Emit puts the state back to kHeader.
        if (len == 0) Emit(sink);
        break;
      }
      case State::kBody: {
        const int32_t total = kMsgHeadSize + node->MsgLen();
        size_t copy = std::min<size_t>(total - node->fill, n);
        if (!Reserve(node->fill + copy)) return Fail();
        std::memcpy(node->buf + node->fill, p, copy);
        node->fill += static_cast<int32_t>(copy);
        p += copy;
        n -= copy;
        if (node->fill == total) Emit(sink);
        break;
      }
      case State::kPartPrefix: {
        size_t take = std::min<size_t>(4 - node->prefix_progress, n);
        std::memcpy(node->prefix + node->prefix_progress, p, take);
        node->prefix_progress += static_cast<uint8_t>(take);
        p += take;
        n -= take;
        if (node->prefix_progress < 4) return true;
        int32_t part;
        // The prefix is taken in host byte order.
        std::memcpy(&part, node->prefix, 4);
        if (part < 0 || part > kMaxRecvPartLen) {
          WriteLog(kLogError, "CConnection::RecvSkb error,nPartLen=%d", part);
          return Fail();
        }
        // A zero part drops the packet being built; the remaining bytes start a fresh header on
        // the next pass of the loop.
        if (part == 0) {
          // A zero part withdraws the message; the stream goes on behind it.
          Reset();
          break;
        }
        const int32_t len = node->MsgLen();
        if (node->parts_done + part > len) {
          WriteLog(kLogError, "CConnection::RecvSkb11 error,msglen=%d, cpylen=%d", len,
                   node->parts_done + part);
          return Fail();
        }
        node->part_len = part;
        state_ = State::kPartData;
        break;
      }
      case State::kPartData: {
        // Bytes of the current part so far follow from fill: with fill at header plus 300 and 200
        // in earlier parts, 100 are in, and a part of 150 takes at most 50 more.
        const int32_t in_part = node->fill - kMsgHeadSize - node->parts_done;
        size_t copy = std::min<size_t>(node->part_len - in_part, n);
        if (!Reserve(node->fill + copy)) return Fail();
        std::memcpy(node->buf + node->fill, p, copy);
        node->fill += static_cast<int32_t>(copy);
        p += copy;
        n -= copy;
        if (in_part + static_cast<int32_t>(copy) < node->part_len) return true;
        node->parts_done += node->part_len;
        node->prefix_progress = 0;
        // Once the parts add up to the announced length the packet completes; otherwise another
        // prefix follows.
        if (node->fill == kMsgHeadSize + node->MsgLen())
          Emit(sink);
        else
          state_ = State::kPartPrefix;
        break;
      }
    }
  }
  return true;
}
