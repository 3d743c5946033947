// ProxyHeaderParser on byte vectors: one row per kind of header, each fed
// whole, byte by byte and cut in two at every point, which must all end the
// same way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/packet_header.h"
#include "net/proxy_header_parser.h"
#include "proxy_v2_bytes.h"

namespace {

using namespace proxy_v2;
using State = ProxyHeaderParser::State;
using Command = ProxyHeaderParser::Command;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A packet as a client without a balancer would start its stream.
Bytes PacketStart() {
  // The raw bytes of a packet header, as a direct client sends them; the parser refuses them at
  // the first byte, as the PacketInsteadOfAHeader row expects.
  PacketHeader head{0, kFlagEnciphered, 0, 3, 7};
  Bytes b(sizeof head);
  std::memcpy(b.data(), &head, sizeof head);
  return b;
}

// Ipv4Block gives 12 bytes: two 4-byte addresses, then two 2-byte ports.
const Bytes kClientBlock = Ipv4Block("10.1.2.3", 40000, "10.0.0.1", 1616);

struct Case {
  const char* name;
  Bytes stream;
  State state;
  size_t taken;  // bytes the parser takes from the stream
  Command command = Command::kLocal;
  const char* source = "";  // dotted, PROXY only
  uint16_t port = 0;
  const char* error = "";  // part of Error() when refused
};

// Worked sizes: the 16-byte fixed part plus kClientBlock gives 28 bytes; entries are
// (3+20)+(3+0)+(3+300) = 329 bytes, so EntriesAreSkipped takes 357; in LargestBlock the block is
// 12 + 3 + (kMaxBlock - 15) = kMaxBlock. A refused signature byte is still counted as taken (1, or
// 12 when the 12th byte is wrong); any failure judged from the fixed part takes exactly 16, and a
// failure inside the block takes the whole declared block, e.g. 16 + 12 + 5 = 33.
std::vector<Case> Cases() {
  const Bytes proxy = ProxyIpv4("10.1.2.3", 40000);
  const Bytes entries = Cat({Entry(0x05, Bytes(20, 0xAB)), Entry(0x04, {}), Entry(0x20, Bytes(300, 1))});
  // 36 bytes is the size of a TCP over IPv6 block: two 16-byte addresses and two ports.
  Bytes six_block(36, 0);
  // The declared length is one more than kMaxBlock, so it is refused from the fixed part alone, at
  // 16 bytes.
  Bytes oversized =
      Header(kVersionProxy, ProxyHeaderParser::kTcpOverIpv4, Bytes(ProxyHeaderParser::kMaxBlock + 1));
  return {
      {"TcpOverIpv4", proxy, State::kDone, 28, Command::kProxy, "10.1.2.3", 40000},
      {"BytesAfterTheHeaderStayTheCallers", Cat({proxy, PacketStart()}), State::kDone, 28, Command::kProxy,
       "10.1.2.3", 40000},
      {"EntriesAreSkipped",
       Header(kVersionProxy, ProxyHeaderParser::kTcpOverIpv4, Cat({kClientBlock, entries})), State::kDone,
       16 + 12 + entries.size(), Command::kProxy, "10.1.2.3", 40000},
      {"LargestBlock",
       Header(kVersionProxy, ProxyHeaderParser::kTcpOverIpv4,
              Cat({kClientBlock, Entry(0x04, Bytes(ProxyHeaderParser::kMaxBlock - 12 - 3, 0))})),
       State::kDone, ProxyHeaderParser::kMaxHeaderSize, Command::kProxy, "10.1.2.3", 40000},
      {"Local", Cat({Local(), PacketStart()}), State::kDone, 16},
      // A LOCAL block is skipped by its length, never assumed empty.
      {"LocalWithABlock", Header(kVersionLocal, ProxyHeaderParser::kTcpOverIpv4, kClientBlock), State::kDone,
       28},
      {"Cut", Bytes(proxy.begin(), proxy.end() - 1), State::kReading, 27},
      {"PacketInsteadOfAHeader", PacketStart(), State::kFailed, 1, {}, "", 0, "signature"},
      {"VersionOne",
       Cat({Bytes{'P', 'R', 'O', 'X', 'Y', ' ', 'T', 'C', 'P', '4'}}),
       State::kFailed,
       1,
       {},
       "",
       0,
       "signature"},
      {"SignatureWrongInItsLastByte",
       Cat({Bytes(proxy.begin(), proxy.begin() + 11), Bytes{0x0B}}),
       State::kFailed,
       12,
       {},
       "",
       0,
       "signature"},
      {"VersionOneInVersionTwoForm",
       Header(0x11, ProxyHeaderParser::kTcpOverIpv4, kClientBlock),
       State::kFailed,
       16,
       {},
       "",
       0,
       "version"},
      {"UnknownCommand",
       Header(0x22, ProxyHeaderParser::kTcpOverIpv4, kClientBlock),
       State::kFailed,
       16,
       {},
       "",
       0,
       "command"},
      {"OversizedBlock", oversized, State::kFailed, 16, {}, "", 0, "too long"},
      {"TcpOverIpv6",
       Header(kVersionProxy, ProxyHeaderParser::kTcpOverIpv6, six_block),
       State::kFailed,
       16,
       {},
       "",
       0,
       "IPv6"},
      {"UdpOverIpv4", Header(kVersionProxy, 0x12, kClientBlock), State::kFailed, 16, {}, "", 0, "family"},
      {"ProxyWithoutAnAddress",
       Header(kVersionProxy, kUnspecified, {}),
       State::kFailed,
       16,
       {},
       "",
       0,
       "family"},
      {"BlockTooShortForTheAddresses",
       Header(kVersionProxy, ProxyHeaderParser::kTcpOverIpv4,
              Bytes(kClientBlock.begin(), kClientBlock.end() - 4)),
       State::kFailed,
       16,
       {},
       "",
       0,
       "too short"},
      {"EntryRunsPastTheBlock",
       Header(kVersionProxy, ProxyHeaderParser::kTcpOverIpv4,
              Cat({kClientBlock, Bytes{0x05, 0x00, 0x10, 1, 2}})),
       State::kFailed,
       16 + 12 + 5,
       {},
       "",
       0,
       "entry"},
      {"EntryHeadCut",
       Header(kVersionProxy, ProxyHeaderParser::kTcpOverIpv4, Cat({kClientBlock, Bytes{0x05, 0}})),
       State::kFailed,
       16 + 12 + 2,
       {},
       "",
       0,
       "entry"},
  };
}

// Feeds `stream` in pieces of at most `piece` bytes (0: whole), until the
// parser stops taking; returns the bytes taken.
size_t FeedInPieces(ProxyHeaderParser& parser, const Bytes& stream, size_t piece, size_t first = 0) {
  // `first` limits only the first piece; with `piece` 0 the rest goes in one piece. The loop stops
  // when the parser leaves kReading, so bytes after a complete header are left for the caller.
  size_t at = 0;
  while (at < stream.size() && parser.state() == State::kReading) {
    size_t n = stream.size() - at;
    if (first > 0 && at == 0) n = std::min(n, first);
    if (piece > 0) n = std::min(n, piece);
    const size_t took = parser.Feed(stream.data() + at, n);
    EXPECT_LE(took, n);
    // A parser that takes nothing would otherwise keep the loop spinning forever.
    if (took == 0) break;
    at += took;
  }
  return at;
}

// Checks the count FeedInPieces returned against Taken(), so the bytes the parser reports agree
// with what it actually consumed.
void ExpectOutcome(const Case& c, const ProxyHeaderParser& parser, size_t taken, const std::string& how) {
  SCOPED_TRACE(std::string(c.name) + ", fed " + how);
  ASSERT_EQ(parser.state(), c.state) << parser.Error();
  EXPECT_EQ(taken, c.taken);
  EXPECT_EQ(parser.Taken(), c.taken);
  if (c.state == State::kFailed) {
    EXPECT_NE(std::string(parser.Error()).find(c.error), std::string::npos) << parser.Error();
    EXPECT_EQ(parser.Missing(), 0u);
    return;
  }
  if (c.state == State::kReading) {
    // The Cut row lacks exactly its last byte, so the parser reports one byte missing.
    EXPECT_EQ(parser.Missing(), 1u);
    return;
  }
  EXPECT_EQ(parser.Missing(), 0u);
  EXPECT_EQ(parser.command(), c.command);
  if (c.command == Command::kProxy) {
    EXPECT_EQ(parser.SourceAddress(), Address(c.source));
    EXPECT_EQ(parser.SourcePort(), c.port);
  }
}

TEST(ProxyHeaderParser, TableFedWholeAndByteByByte) {
  for (const Case& c : Cases()) {
    ProxyHeaderParser whole;
    ExpectOutcome(c, whole, FeedInPieces(whole, c.stream, 0), "whole");
    ProxyHeaderParser bytes;
    ExpectOutcome(c, bytes, FeedInPieces(bytes, c.stream, 1), "byte by byte");
  }
}

TEST(ProxyHeaderParser, TableCutInTwoAnywhere) {
  for (const Case& c : Cases()) {
    // Every split point from 1 to size - 1; the 28-byte TcpOverIpv4 stream, for example, is fed in
    // 27 different ways.
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
      ProxyHeaderParser parser;
      ExpectOutcome(c, parser, FeedInPieces(parser, c.stream, 0, cut), "cut at " + std::to_string(cut));
    }
  }
}

// A connection reads exactly Missing() bytes at a time: that never takes a
// byte behind the header and needs two reads for a whole header.
TEST(ProxyHeaderParser, MissingIsExactlyWhatTheHeaderLacks) {
  // 16 + 12 + (3 + 9) = 40 bytes in all.
  const Bytes header =
      Header(kVersionProxy, ProxyHeaderParser::kTcpOverIpv4, Cat({kClientBlock, Entry(0x05, Bytes(9, 1))}));
  ProxyHeaderParser parser;
  EXPECT_EQ(parser.Missing(), ProxyHeaderParser::kFixedSize);
  EXPECT_EQ(parser.Feed(header.data(), 5), 5u);
  EXPECT_EQ(parser.Missing(), ProxyHeaderParser::kFixedSize - 5);
  // Five bytes plus 11 complete the 16-byte fixed part; Missing() then becomes the declared block
  // length, 24 here.
  EXPECT_EQ(parser.Feed(header.data() + 5, parser.Missing()), 11u);
  EXPECT_EQ(parser.Missing(), header.size() - ProxyHeaderParser::kFixedSize);
  const size_t rest = parser.Missing();
  EXPECT_EQ(parser.Feed(header.data() + 16, rest), rest);
  EXPECT_EQ(parser.state(), State::kDone);
  const uint8_t more = 0;
  // Once kDone is reached, Feed takes nothing, so bytes after the header stay with the connection.
  EXPECT_EQ(parser.Feed(&more, 1), 0u) << "a complete header takes nothing more";
}

TEST(ProxyHeaderParser, SignatureAtTheStreamStart) {
  const Bytes header = ProxyIpv4("10.1.2.3", 1);
  EXPECT_TRUE(ProxyHeaderParser::StartsWithSignature(header.data(), header.size()));
  EXPECT_TRUE(ProxyHeaderParser::StartsWithSignature(header.data(), ProxyHeaderParser::kSignatureSize));
  // Even a matching prefix is refused when it is shorter than kSignatureSize.
  EXPECT_FALSE(ProxyHeaderParser::StartsWithSignature(header.data(), ProxyHeaderParser::kSignatureSize - 1));
  const Bytes packet = PacketStart();
  EXPECT_FALSE(ProxyHeaderParser::StartsWithSignature(packet.data(), packet.size()));
}

}  // namespace
