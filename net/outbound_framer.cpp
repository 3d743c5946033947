/*
 * Steps one queued reply through its writes without a state of its own: state() derives the phase
 * on every call from the packet's fill, part_len and prefix_progress. Next() records that phase
 * and the span size in last_ and last_size_, and Advance() uses both, so each write attempt is one
 * Next() followed by one Advance() with the count the socket accepted.
 */
#include "net/outbound_framer.h"

#include <algorithm>
#include <cstring>

namespace {

// prefix_progress: 0-3 bytes of the current prefix written, 4 prefix done,
// 5 prefix done and the last data write was short.
constexpr uint8_t kPrefixDone = 4;
// Keeps prefix_progress at or above kPrefixDone, so state() stays in kPartData and the rest of the
// part goes out without a new prefix.
constexpr uint8_t kDataShort = 5;

}  // namespace

OutboundFramer::State OutboundFramer::state() const {
  const Packet& p = *packet_;
  const int32_t total = kMsgHeadSize + p.MsgLen();
  const bool parted = p.Head().nPartMode & 1;
  if (!parted) return p.fill < total ? State::kWhole : State::kDone;
  if (p.fill < kMsgHeadSize) return State::kHeader;
  // After the last part's data, Advance() sets prefix_progress back to 0 with fill at the total;
  // without this test that would read as a prefix still to write.
  if (p.fill == total && p.prefix_progress == 0) return State::kDone;
  if (p.prefix_progress < kPrefixDone) return State::kPartPrefix;
  if (p.part_len == 0) return State::kDone;  // the zero prefix is out
  return State::kPartData;
}

OutboundFramer::Span OutboundFramer::Next() {
  Packet& p = *packet_;
  const int32_t total = kMsgHeadSize + p.MsgLen();
  last_ = state();
  switch (last_) {
    case State::kWhole:
      last_size_ = static_cast<size_t>(total - p.fill);
      return {p.buf + p.fill, last_size_};
    case State::kHeader:
      last_size_ = static_cast<size_t>(kMsgHeadSize - p.fill);
      return {p.buf + p.fill, last_size_};
    case State::kPartPrefix:
      if (p.prefix_progress == 0) {
        // Armed only when no byte of this prefix is out yet: with 2512 body bytes left the part is
        // 1000, with the last 512 it is 512; a cancelled reply announces 0.
        p.part_len = p.cancel ? 0 : std::min(kSendPartLen, total - p.fill);
        std::memcpy(p.prefix, &p.part_len, 4);
      }
      last_size_ = static_cast<size_t>(4 - p.prefix_progress);
      return {p.prefix + p.prefix_progress, last_size_};
    case State::kPartData: {
      // Parts start every 1000 bytes behind the header: with fill 1500 after a short write,
      // part_start is 12 + 1488 / 1000 * 1000 = 1012, leaving 1012 + 1000 - 1500 = 512 bytes.
      const int32_t part_start = kMsgHeadSize + (p.fill - kMsgHeadSize) / kSendPartLen * kSendPartLen;
      last_size_ = static_cast<size_t>(part_start + p.part_len - p.fill);
      return {p.buf + p.fill, last_size_};
    }
    case State::kDone:
      break;
  }
  last_size_ = 0;
  return {nullptr, 0};
}

bool OutboundFramer::Advance(size_t written) {
  Packet& p = *packet_;
  const int32_t total = kMsgHeadSize + p.MsgLen();
  const bool whole = written == last_size_;
  switch (last_) {
    case State::kWhole:
    case State::kHeader:
      p.fill += static_cast<int32_t>(written);
      return p.fill == total;
    case State::kPartPrefix:
      p.prefix_progress += static_cast<uint8_t>(written);
      // True only once all four bytes of a zero prefix are out, which ends a cancelled reply.
      return p.prefix_progress == kPrefixDone && p.part_len == 0;
    case State::kPartData:
      p.fill += static_cast<int32_t>(written);
      // A finished part needs the next part's prefix.
      p.prefix_progress = whole ? 0 : kDataShort;
      return p.fill == total;
    case State::kDone:
      return true;
  }
  return true;
}
