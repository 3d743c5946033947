// Feeds arbitrary byte streams to InboundFramer, once whole and once cut into
// slices whose sizes come from the input, and checks that both give the same
// packets and the same verdict, that every packet is whole and within the
// body bound, and that the buffer held never runs far ahead of the bytes
// received. Any sanitizer report or trap is a finding.
//
// Input: byte 0 picks the body bound (bit 0: the pre-login bound) and seeds
// the slice sizes; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/diag_log.h"
#include "net/connection.h"
#include "net/inbound_framer.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Collected : InboundFramer::Sink {
  int32_t max_body = 0;
  std::vector<std::vector<uint8_t>> packets;
  void Complete(Packet* packet) override {
    Check(packet->complete == 1);
    const int32_t len = packet->MsgLen();
    Check(len >= 0 && len <= max_body);
    Check(packet->fill == kMsgHeadSize + len);
    Check(packet->capacity >= static_cast<uint32_t>(kMsgHeadSize + len) + 1);
    packets.emplace_back(packet->buf, packet->buf + kMsgHeadSize + len);
    FreePacket(packet);
  }
};

// The buffer of the packet being assembled: at most twice its body bytes
// (and the first node's fixed size), never the announced length.
void CheckHeld(const InboundFramer& framer) {
  const Packet* p = framer.partial();
  if (!p) return;
  const int64_t body = p->fill > kMsgHeadSize ? p->fill - kMsgHeadSize : 0;
  const int64_t allowed =
      std::max<int64_t>(InboundFramer::kInitialBody, 2 * body) + kMsgHeadSize + kPacketSlack;
  Check(static_cast<int64_t>(p->capacity) <= allowed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    SetDiagLogPath("/dev/null");
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const int32_t max_body = (data[0] & 1) ? kPreLoginMaxBody : kMaxMsgLen;
  uint32_t seed = data[0] | 0x100;
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;

  Collected whole;
  whole.max_body = max_body;
  InboundFramer a;
  const bool ok_whole = a.Feed(stream, n, max_body, &whole);
  CheckHeld(a);

  Collected sliced;
  sliced.max_body = max_body;
  InboundFramer b;
  bool ok_sliced = true;
  for (size_t at = 0; at < n && ok_sliced;) {
    seed = seed * 1103515245u + 12345u;
    size_t slice = 1 + (seed >> 16) % 37;
    if (slice > n - at) slice = n - at;
    ok_sliced = b.Feed(stream + at, slice, max_body, &sliced);
    CheckHeld(b);
    at += slice;
  }
  Check(ok_whole == ok_sliced);
  Check(whole.packets == sliced.packets);
  if (!ok_whole) Check(a.partial() == nullptr && b.partial() == nullptr);
  if (ok_whole) Check((a.partial() == nullptr) == (b.partial() == nullptr));
  return 0;
}
