// InboundFramer and OutboundFramer on byte vectors, without sockets: one
// named case per kind of stream and per state change.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/diag_log.h"
#include "net/inbound_framer.h"
#include "net/outbound_framer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using State = InboundFramer::State;

// Produces deterministic bytes i*13+seed modulo 256, so a byte that lands at the wrong offset
// shows up in the body comparisons; with seed 1 the sequence starts 1, 14, 27.
Bytes Pattern(size_t n, int seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + seed);
  return b;
}

// Copies a PacketHeader's 12 bytes as the wire header; the fields go in the order length, flag
// (always 0 here), part mode, command, param (0).
Bytes Header(int32_t len, uint16_t cmd, uint8_t part_mode = 0) {
  PacketHeader head{len, 0, part_mode, cmd, 0};
  Bytes b(12);
  std::memcpy(b.data(), &head, 12);
  return b;
}

// Supplies the four bytes of a part-length prefix exactly as v lies in memory.
Bytes Le32(int32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Records each completed packet's command and a copy of its body, then frees the packet, since
// Complete receives a packet the test must release.
struct Collect : InboundFramer::Sink {
  std::vector<std::pair<uint16_t, Bytes>> packets;
  void Complete(Packet* p) override {
    packets.push_back({p->Head().nCmd, Bytes(p->Body(), p->Body() + p->MsgLen())});
    FreePacket(p);
  }
};

// Feeds `stream` in slices of `sizes` (the last size repeats).
bool FeedSliced(InboundFramer& f, const Bytes& stream, std::vector<size_t> sizes, Collect* out,
                int32_t max_body = kMaxMsgLen) {
  // The slice index clamps to the last entry: sizes {3, 11} over 20 bytes feeds 3, 11, then 6. The
  // first failing Feed stops the loop and leaves the remaining bytes unfed.
  size_t at = 0, i = 0;
  while (at < stream.size()) {
    size_t n = std::min(sizes[std::min(i++, sizes.size() - 1)], stream.size() - at);
    if (!f.Feed(stream.data() + at, n, max_body, out)) return false;
    at += n;
  }
  return true;
}

class InboundFramerTest : public ::testing::Test {
 protected:
  // Sends the framer's diagnostics to /dev/null so the corruption cases do not write a log;
  // TearDown clears the path again.
  void SetUp() override { SetDiagLogPath("/dev/null"); }
  void TearDown() override { SetDiagLogPath(""); }
};

TEST_F(InboundFramerTest, HeaderInPiecesThenBody) {
  InboundFramer f;
  Collect out;
  const Bytes body = Pattern(300);
  const Bytes wire = Cat({Header(300, 7), body});
  ASSERT_TRUE(f.Feed(wire.data(), 5, kMaxMsgLen, &out));
  EXPECT_EQ(f.state(), State::kHeader);
  // 5 plus 7 bytes complete the 12-byte header, so only now does the framer move on to the body.
  ASSERT_TRUE(f.Feed(wire.data() + 5, 7, kMaxMsgLen, &out));
  EXPECT_EQ(f.state(), State::kBody);
  ASSERT_TRUE(f.Feed(wire.data() + 12, 299, kMaxMsgLen, &out));
  EXPECT_TRUE(out.packets.empty());
  // Offset 311 is the 300th body byte (12 + 299), so only this one-byte feed completes the packet
  // and returns the framer to the header state.
  ASSERT_TRUE(f.Feed(wire.data() + 311, 1, kMaxMsgLen, &out));
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(out.packets[0].second, body);
  EXPECT_EQ(f.state(), State::kHeader);
  EXPECT_EQ(f.partial(), nullptr);
  EXPECT_EQ(f.HeldBytes(), 0);
}

TEST_F(InboundFramerTest, EmptyBodiesAndSeveralPacketsInOneFeed) {
  InboundFramer f;
  Collect out;
  // Packet 2's body is three bytes, so the following header must start right after them; the last
  // header has part mode 1 and length 0.
  const Bytes wire = Cat({Header(0, 1), Header(3, 2), Pattern(3), Header(0, 3, 1)});
  ASSERT_TRUE(f.Feed(wire.data(), wire.size(), kMaxMsgLen, &out));
  ASSERT_EQ(out.packets.size(), 3u);
  EXPECT_EQ(out.packets[0].first, 1);
  EXPECT_EQ(out.packets[1].second, Pattern(3));
  EXPECT_EQ(out.packets[2].first, 3) << "a parted packet with an empty body is complete at once";
}

TEST_F(InboundFramerTest, BufferGrowsWithTheBytesNotTheAnnouncedLength) {
  InboundFramer f;
  Collect out;
  // The header announces the largest allowed body, but only 12 bytes have arrived, so nearly
  // nothing may be held yet.
  const Bytes head = Header(kMaxMsgLen, 9);
  ASSERT_TRUE(f.Feed(head.data(), head.size(), kMaxMsgLen, &out));
  EXPECT_LT(f.HeldBytes(), 1024);
  const Bytes chunk = Pattern(50000);
  ASSERT_TRUE(f.Feed(chunk.data(), chunk.size(), kMaxMsgLen, &out));
  // After 50000 body bytes the capacity must cover 50012 but stay well below twice that, so growth
  // follows the bytes actually received.
  EXPECT_LT(f.partial()->capacity, 2u * 50000 + 1024);
  EXPECT_GE(f.partial()->capacity, 50000u + 12);
}

TEST_F(InboundFramerTest, PartedBodyInOddSlices) {
  InboundFramer f;
  Collect out;
  const Bytes body = Pattern(3001);
  // 3001 bytes are split into parts of 1, 1536 and 1464; 1536 is the largest part the corruption
  // cases still accept.
  const Bytes wire =
      Cat({Header(3001, 4, 1), Le32(1), Bytes(body.begin(), body.begin() + 1), Le32(1536),
           Bytes(body.begin() + 1, body.begin() + 1537), Le32(1464), Bytes(body.begin() + 1537, body.end())});
  // Slices of 3, 11, 1, 2, 1, 700 and then 5 repeated make the header and the prefixes straddle
  // feed boundaries.
  ASSERT_TRUE(FeedSliced(f, wire, {3, 11, 1, 2, 1, 700, 5}, &out));
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(out.packets[0].second, body);
}

TEST_F(InboundFramerTest, PartPrefixStates) {
  InboundFramer f;
  Collect out;
  const Bytes wire = Cat({Header(10, 4, 1), Le32(10), Pattern(10)});
  ASSERT_TRUE(f.Feed(wire.data(), 12, kMaxMsgLen, &out));
  EXPECT_EQ(f.state(), State::kPartPrefix);
  // Three of the four prefix bytes leave the framer waiting for the prefix; the next two bytes
  // finish it and start the data.
  ASSERT_TRUE(f.Feed(wire.data() + 12, 3, kMaxMsgLen, &out));
  EXPECT_EQ(f.state(), State::kPartPrefix);
  ASSERT_TRUE(f.Feed(wire.data() + 15, 2, kMaxMsgLen, &out));
  EXPECT_EQ(f.state(), State::kPartData);
  ASSERT_TRUE(f.Feed(wire.data() + 17, wire.size() - 17, kMaxMsgLen, &out));
  EXPECT_EQ(out.packets.size(), 1u);
}

TEST_F(InboundFramerTest, ZeroPartWithdrawsThePacket) {
  InboundFramer f;
  Collect out;
  // A zero prefix after 50 of the 100 announced bytes drops the packet, and the command-5 packet
  // behind it is still framed normally.
  const Bytes wire = Cat({Header(100, 4, 1), Le32(50), Pattern(50), Le32(0), Header(2, 5), Pattern(2)});
  ASSERT_TRUE(FeedSliced(f, wire, {7}, &out));
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(out.packets[0].first, 5);
}

TEST_F(InboundFramerTest, Corruptions) {
  struct Case {
    const char* name;
    Bytes wire;
    int32_t max_body;
  };
  const Case cases[] = {
      {"negative length", Header(-1, 3), kMaxMsgLen},
      {"length above the limit", Header(kMaxMsgLen + 1, 3), kMaxMsgLen},
      {"length above a smaller bound", Header(101, 3), 100},
      {"part above 1536", Cat({Header(4000, 3, 1), Le32(1537)}), kMaxMsgLen},
      {"negative part", Cat({Header(4000, 3, 1), Le32(-5)}), kMaxMsgLen},
      {"part overruns the body", Cat({Header(100, 3, 1), Le32(60), Pattern(60), Le32(41)}), kMaxMsgLen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each corruption is fed one byte at a time, five at a time and all at once, so detection must
    // not depend on where slices end.
    for (size_t slice : {size_t(1), size_t(5), c.wire.size()}) {
      InboundFramer f;
      Collect out;
      EXPECT_FALSE(FeedSliced(f, c.wire, {slice}, &out, c.max_body));
      EXPECT_EQ(f.partial(), nullptr) << "nothing is held after an error";
      EXPECT_TRUE(out.packets.empty());
    }
  }
}

TEST_F(InboundFramerTest, ResetDropsThePacketBeingAssembled) {
  InboundFramer f;
  Collect out;
  const Bytes wire = Cat({Header(300, 3), Pattern(100)});
  ASSERT_TRUE(f.Feed(wire.data(), wire.size(), kMaxMsgLen, &out));
  EXPECT_GT(f.HeldBytes(), 0);
  f.Reset();
  EXPECT_EQ(f.HeldBytes(), 0);
  EXPECT_EQ(f.state(), State::kHeader);
}

// ---- outbound ----

Packet* Reply(uint16_t cmd, const Bytes& body, uint8_t part_mode) {
  // The memcpy is skipped for an empty body.
  Packet* p = NewPacket(body.size());
  PacketHeader head{int32_t(body.size()), 0, part_mode, cmd, 0};
  p->SetHead(head);
  if (!body.empty()) std::memcpy(p->Body(), body.data(), body.size());
  return p;
}

// Writes the packet through the framer, at most `step` bytes a write.
Bytes WriteAll(Packet* p, size_t step, std::vector<OutboundFramer::State>* states = nullptr) {
  Bytes out;
  OutboundFramer f(p);
  // The guard stops the loop if the framer never reports completion; a state is recorded only when
  // it differs from the last one recorded.
  for (int guard = 0; guard < 100000; ++guard) {
    if (states && (states->empty() || states->back() != f.state())) states->push_back(f.state());
    OutboundFramer::Span span = f.Next();
    if (span.size == 0) break;
    size_t n = std::min(step, span.size);
    out.insert(out.end(), span.data, span.data + n);
    // Advance returns true once the whole packet has been written, which ends the loop before
    // another Next.
    if (f.Advance(n)) {
      if (states) states->push_back(OutboundFramer::State::kDone);
      break;
    }
  }
  return out;
}

TEST(OutboundFramer, ContiguousReplyAnyWriteSize) {
  const Bytes body = Pattern(2500);
  // Steps of 1, 7 and more than the whole packet must all produce the same bytes.
  for (size_t step : {size_t(1), size_t(7), size_t(100000)}) {
    Packet* p = Reply(40, body, 0);
    std::vector<OutboundFramer::State> states;
    EXPECT_EQ(WriteAll(p, step, &states), Cat({Header(2500, 40), body}));
    EXPECT_EQ(states, (std::vector<OutboundFramer::State>{OutboundFramer::State::kWhole,
                                                          OutboundFramer::State::kDone}));
    FreePacket(p);
  }
}

TEST(OutboundFramer, PartedReplyStates) {
  using S = OutboundFramer::State;
  // The expected output splits 1500 body bytes into parts of 1000 and 500, each part preceded by
  // its prefix.
  const Bytes body = Pattern(1500);
  Packet* p = Reply(42, body, 1);
  std::vector<S> states;
  EXPECT_EQ(WriteAll(p, 100000, &states),
            Cat({Header(1500, 42, 1), Le32(1000), Bytes(body.begin(), body.begin() + 1000), Le32(500),
                 Bytes(body.begin() + 1000, body.end())}));
  EXPECT_EQ(states, (std::vector<S>{S::kHeader, S::kPartPrefix, S::kPartData, S::kPartPrefix, S::kPartData,
                                    S::kDone}));
  FreePacket(p);
}

TEST(OutboundFramer, PartedReplyResumesInsidePrefixes) {
  // 2001 bytes become parts of 1000, 1000 and 1; writing 3 bytes at a time splits every 4-byte
  // prefix across two writes.
  const Bytes body = Pattern(2001);
  Packet* p = Reply(42, body, 1);
  Bytes expected =
      Cat({Header(2001, 42, 1), Le32(1000), Bytes(body.begin(), body.begin() + 1000), Le32(1000),
           Bytes(body.begin() + 1000, body.begin() + 2000), Le32(1), Bytes(body.end() - 1, body.end())});
  EXPECT_EQ(WriteAll(p, 3), expected);
  FreePacket(p);
}

TEST(OutboundFramer, CancelEndsWithAZeroPrefix) {
  const Bytes body = Pattern(3000);
  Packet* p = Reply(264, body, 1);
  OutboundFramer f(p);
  // Header and the first part go out, then the reply is cancelled.
  for (int i = 0; i < 3; ++i) {
    OutboundFramer::Span s = f.Next();
    ASSERT_FALSE(f.Advance(s.size));
  }
  p->cancel = 1;
  OutboundFramer::Span s = f.Next();
  ASSERT_EQ(s.size, 4u);
  EXPECT_EQ(Bytes(s.data, s.data + 4), Le32(0));
  // Writing only half of the zero prefix must not end the reply; the next span is the remaining 2
  // bytes.
  EXPECT_FALSE(f.Advance(2));
  s = f.Next();
  EXPECT_EQ(s.size, 2u);
  EXPECT_TRUE(f.Advance(2)) << "a zero prefix written whole ends the reply";
  FreePacket(p);
}

}  // namespace
