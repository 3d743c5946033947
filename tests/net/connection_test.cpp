// The connection pipeline on a real loopback socket pair, driven by hand
// (no engine threads): framing of received bytes, handling results, partial
// sends, parted replies, cancellation and the per-connection memory bound.
#include "net/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/diag_log.h"
#include "net/engine.h"
#include "proxy_v2_bytes.h"
#include "tests/foundation/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Seen {
  uint16_t cmd;
  Bytes body;
  bool operator==(const Seen& o) const { return cmd == o.cmd && body == o.body; }
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{cmd " << s.cmd << ", " << s.body.size() << " bytes}";
}

class RecordingConnection : public Connection {
 public:
  explicit RecordingConnection(bool* destroyed) : destroyed_(destroyed) {}
  ~RecordingConnection() override { *destroyed_ = true; }
  int DealCmd(Packet* skb) override {
    handled.push_back({skb->Head().nCmd, Bytes(skb->Body(), skb->Body() + skb->MsgLen())});
    if (while_handling) std::exchange(while_handling, nullptr)();
    if (reply_size > 0 && skb->Head().nCmd != kCmdConnectionClosed) {
      Bytes reply(size_t(reply_size), 0x33);
      SendReply(this, 0, 0, 5, 0, reply.data(), reply_size, 0);
    }
    return result;
  }
  bool PastLogin() const override { return logged_in; }
  std::vector<Seen> handled;
  int result = 0;
  int32_t reply_size = 0;  // each packet is answered with this many bytes
  bool logged_in = true;
  // Runs once inside the next handler, as another thread would while the
  // handler has released the slot lock.
  std::function<void()> while_handling;

 private:
  bool* destroyed_;
};

Bytes Pattern(size_t n, int seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + seed);
  return b;
}

Bytes Header(int32_t len, uint16_t cmd, uint8_t part_mode = 0, uint8_t flag = 0) {
  PacketHeader head{len, flag, part_mode, cmd, 0};
  Bytes b(12);
  std::memcpy(b.data(), &head, 12);
  return b;
}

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

Bytes Plain(uint16_t cmd, const Bytes& body) {
  return Cat({Header(int32_t(body.size()), cmd), body});
}

// A parted packet: header, then parts of `sizes` (the last size repeats).
Bytes Parted(uint16_t cmd, const Bytes& body, std::vector<size_t> sizes) {
  Bytes out = Header(int32_t(body.size()), cmd, 1);
  size_t at = 0, i = 0;
  while (at < body.size()) {
    size_t n = std::min(sizes[std::min(i++, sizes.size() - 1)], body.size() - at);
    out = Cat({out, Le32(int32_t(n)), Bytes(body.begin() + at, body.begin() + at + n)});
    at += n;
  }
  return out;
}

// Cuts `bytes` into reads of the given sizes; the rest is one more read.
std::vector<Bytes> Split(const Bytes& bytes, std::vector<size_t> sizes) {
  std::vector<Bytes> out;
  size_t at = 0;
  for (size_t n : sizes) {
    if (at >= bytes.size()) break;
    n = std::min(n, bytes.size() - at);
    out.emplace_back(bytes.begin() + at, bytes.begin() + at + n);
    at += n;
  }
  if (at < bytes.size()) out.emplace_back(bytes.begin() + at, bytes.end());
  return out;
}

const Bytes kPeerCloses;  // an empty chunk: the peer shuts down its side

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.Prepare());
    char dir[] = "/tmp/kmap-pipeline-XXXXXX";
    log_path_ = std::string(mkdtemp(dir)) + "/diag.txt";
    SetDiagLogPath(log_path_);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    peer_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(peer_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fd_ = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    close(listener);
    ASSERT_GT(fd_, 0);

    conn_ = new RecordingConnection(&destroyed_);
    conn_->Attach(&engine_, fd_, htonl(INADDR_LOOPBACK));
    engine_.SetSlot(fd_, conn_);
    engine_.poller().Change(InterestChange::kAdd, fd_, Interest::kRead);
  }

  void TearDown() override {
    if (!destroyed_) conn_->Close();
    close(peer_);
    std::filesystem::remove_all(std::filesystem::path(log_path_).parent_path());
    SetDiagLogPath("");
  }

  // Writes one chunk and runs one receive pass once all of it has arrived.
  void Feed(const Bytes& chunk) {
    if (chunk.empty()) {
      shutdown(peer_, SHUT_WR);
      pollfd pfd{fd_, POLLIN, 0};
      poll(&pfd, 1, 1000);
    } else {
      ASSERT_EQ(send(peer_, chunk.data(), chunk.size(), 0), ssize_t(chunk.size()));
      WaitUntil([&] { return Available() >= chunk.size(); }, std::chrono::milliseconds(2000),
                std::chrono::milliseconds(1));
    }
    conn_->ReadSocket();
  }

  size_t Available() {
    int n = 0;
    ioctl(fd_, FIONREAD, &n);
    return size_t(n);
  }

  std::vector<Seen> Complete() {
    std::vector<Seen> out;
    for (const Packet* s = conn_->Inbound().Packets().Head(); s; s = s->next)
      if (s->complete) out.push_back({s->Head().nCmd, Bytes(s->Body(), s->Body() + s->MsgLen())});
    return out;
  }

  std::string Log() {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Drives WriteReplies while the peer reads at most `step` bytes at a time,
  // until the send list is empty and nothing more arrives.
  Bytes Drain(size_t step, bool* blocked = nullptr) {
    Bytes got;
    uint8_t buf[65536];
    for (int idle = 0; idle < 100;) {
      if (!destroyed_ && conn_->Replies().Head()) {
        conn_->WriteReplies();
        if (!destroyed_ && conn_->Replies().Head() && blocked)
          *blocked |= Has(engine_.poller().InterestBits(fd_), Interest::kWrite);
      }
      pollfd pfd{peer_, POLLIN, 0};
      ssize_t n = poll(&pfd, 1, 2) == 1 ? recv(peer_, buf, std::min(step, sizeof buf), MSG_DONTWAIT) : 0;
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
        idle = 0;
      } else {
        ++idle;
      }
    }
    return got;
  }

  void SmallSocketBuffers() {
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }

  Engine engine_{nullptr};
  RecordingConnection* conn_ = nullptr;
  bool destroyed_ = false;
  int fd_ = -1, peer_ = -1;
  std::string log_path_;
};

TEST_F(Pipeline, ReceiveFraming) {
  const Bytes b300 = Pattern(300), b3000 = Pattern(3000, 7), b4 = Pattern(4, 3);
  const Bytes two_and_a_bit = Cat({Plain(3, Pattern(10)), Plain(4, Pattern(20)), Plain(5, Pattern(5))});
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<Seen> expected;
    std::string log_line;
  };
  const Seen closed{2, {}};
  const Case cases[] = {
      {"header over three reads, body above 200", Split(Plain(3, b300), {5, 4, 3, 100}), {{3, b300}}, ""},
      {"packets and a header cut between reads",
       Split(two_and_a_bit, {22 + 32 + 7}),
       {{3, Pattern(10)}, {4, Pattern(20)}, {5, Pattern(5)}},
       ""},
      {"parted body in odd slices",
       Split(Parted(7, b3000, {1, 1536, 7, 1000, 456}), {3, 2, 9, 1, 700, 1, 1, 2, 900}),
       {{7, b3000}},
       ""},
      {"parted body, prefix cut into single bytes",
       Split(Parted(7, b3000, {1000}), {13, 1, 1, 1, 1000, 2, 2}),
       {{7, b3000}},
       ""},
      {"zero part abandons the packet",
       {Cat({Split(Parted(7, b3000, {500}), {12 + 504})[0], Le32(0)}), Plain(3, b4)},
       {{3, b4}},
       ""},
      {"part above 1536",
       {Cat({Plain(3, b4), Header(4000, 7, 1), Le32(1537)})},
       {closed},
       "CConnection::RecvSkb error,nPartLen=1537"},
      {"part overruns the body",
       {Cat({Plain(3, b4), Header(100, 7, 1), Le32(60), Pattern(60), Le32(41)})},
       {closed},
       "CConnection::RecvSkb11 error,msglen=100, cpylen=101"},
      {"length above the limit in one piece",
       {Header(kMaxMsgLen + 1, 3)},
       {closed},
       "CConnection::RecvSkb, 1 msglen=6291457"},
      {"length above the limit across reads",
       Split(Header(kMaxMsgLen + 1, 3), {6}),
       {closed},
       "CConnection::error, RecvSkb,msglen=6291457"},
      {"peer closes after a packet", {Plain(3, b4), kPeerCloses}, {{3, b4}, closed}, ""},
      {"peer closes mid-packet", {Split(Plain(3, b300), {100})[0], kPeerCloses}, {closed}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    destroyed_ = false;
    SetUp();
    while (engine_.queues().Pop(QueueKind::kCommand) != 0) {
    }
    for (const Bytes& read : c.reads) Feed(read);
    std::vector<Seen> seen = Complete();
    // A closing pass leaves the connection-closed packet last.
    if (!c.expected.empty() && c.expected.back().cmd == 2 && !seen.empty() && seen.back().cmd == 2) {
      EXPECT_FALSE(Has(engine_.poller().InterestBits(fd_), Interest::kRead));
    }
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(engine_.queues().Pop(QueueKind::kCommand), fd_)
        << "the connection is posted to the command queue";
    if (!c.log_line.empty()) {
      EXPECT_NE(Log().find(c.log_line), std::string::npos) << Log();
    }
  }
}

TEST_F(Pipeline, FullReadIsFollowedByAnotherInTheSamePass) {
  Bytes body = Pattern(45000 - 12);
  Feed(Plain(3, body));
  EXPECT_EQ(Complete(), (std::vector<Seen>{{3, body}}));
  EXPECT_EQ(conn_->BytesReceived(), 45000u);
}

TEST_F(Pipeline, HandlingResults) {
  struct Case {
    int result;
    bool closes;
    size_t handled;
    std::string log_line;
  };
  const Case cases[] = {
      {0, false, 2, ""},
      {-1, true, 1, "KConnection::DealSkb,Error,DealCmd,ret=-1,0"},
      {-2, true, 1, ""},
      {-3, false, 1, "KConnection::DealSkb,Error,DealCmd,ret=-3,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    TearDown();
    destroyed_ = false;
    SetUp();
    conn_->result = c.result;
    Feed(Cat({Plain(30, Pattern(8)), Plain(31, Pattern(9))}));
    size_t handled_before_close = 0;
    // Read what the handler saw before the connection may be gone.
    auto* conn = conn_;
    conn->HandlePackets();
    if (!destroyed_) handled_before_close = conn->handled.size();
    EXPECT_EQ(destroyed_, c.closes);
    if (!destroyed_) {
      EXPECT_EQ(handled_before_close, c.handled);
    }
    std::string log = Log();
    if (c.log_line.empty()) {
      EXPECT_EQ(log.find("DealCmd,ret"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    }
  }
}

// A load balancer's connection: the PROXY header is read alone (the packet
// behind it in the same read stays for the framer), nothing is handled before
// it is complete, and the client it names becomes the peer. A refused or
// missing header closes with a line naming the peer; a header from a peer
// not listed ends the stream like broken framing.
TEST_F(Pipeline, ProxyHeaderOfALoadBalancer) {
  const Bytes b4 = Pattern(4, 3);
  const Bytes header = proxy_v2::ProxyIpv4("10.1.2.3", 40000);
  const Bytes six = proxy_v2::Header(proxy_v2::kVersionProxy, ProxyHeaderParser::kTcpOverIpv6, Bytes(36));
  const Seen accepted{kCmdConnectionAccepted, {}}, closed{kCmdConnectionClosed, {}};
  struct Case {
    const char* name;
    bool listed;  // the peer is a listed load balancer
    std::vector<Bytes> reads;
    std::vector<Seen> expected;  // with the connection open
    const char* peer;            // its peer then
    const char* log_line;        // with the connection closed
  };
  const Case cases[] = {
      {"header and the first packet in one read",
       true,
       {Cat({header, Plain(3, b4)})},
       {accepted, {3, b4}},
       "10.1.2.3",
       ""},
      {"header cut between reads",
       true,
       Split(Cat({header, Plain(3, b4)}), {1, 12, 4, 13}),
       {accepted, {3, b4}},
       "10.1.2.3",
       ""},
      {"health check: LOCAL, then the balancer closes",
       true,
       {proxy_v2::Local(), kPeerCloses},
       {accepted, closed},
       "127.0.0.1",
       ""},
      {"a packet instead of the header",
       true,
       {Plain(3, b4)},
       {},
       "",
       "Error,PROXY header from 127.0.0.1,no PROXY protocol v2 signature"},
      {"TCP over IPv6", true, {six}, {}, "", "Error,PROXY header from 127.0.0.1,TCP over IPv6"},
      {"closed without a header",
       true,
       {kPeerCloses},
       {},
       "",
       "Error,PROXY header from 127.0.0.1,closed without a PROXY header"},
      {"closed mid-header",
       true,
       {Bytes(header.begin(), header.begin() + 20), kPeerCloses},
       {},
       "",
       "Error,PROXY header from 127.0.0.1,closed before its PROXY header was complete"},
      {"a header from a peer not listed",
       false,
       {Cat({header, Plain(3, b4)})},
       {closed},
       "127.0.0.1",
       "Error,PROXY header from 127.0.0.1,not expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    destroyed_ = false;
    SetUp();
    if (c.listed) conn_->ExpectProxyHeader();
    for (const Bytes& read : c.reads) {
      Feed(read);
      if (destroyed_) break;
      if (conn_->AwaitingProxyHeader()) EXPECT_TRUE(Complete().empty()) << "nothing before the header";
    }
    EXPECT_EQ(destroyed_, c.expected.empty());
    if (!destroyed_) {
      EXPECT_EQ(Complete(), c.expected);
      EXPECT_EQ(conn_->PeerText(), c.peer);
      EXPECT_EQ(conn_->PeerAddress(), proxy_v2::Address(c.peer));
    }
    EXPECT_NE(Log().find(c.log_line), std::string::npos) << Log();
  }
}

TEST_F(Pipeline, InvalidPacketClosesWithItsLogLine) {
  Feed(Cat({Header(20, 3, 0, kFlagEnciphered), Pattern(20)}));
  conn_->HandlePackets();
  EXPECT_TRUE(destroyed_);
  EXPECT_NE(Log().find("CConnection::DealSkb,Error,InvaluePkt from 127.0.0.1,len=20,0"), std::string::npos);
}

TEST_F(Pipeline, PacketsWaitWhilePaused) {
  conn_->Pause();
  Feed(Plain(30, Pattern(8)));
  EXPECT_EQ(engine_.queues().Pop(QueueKind::kCommand), 0) << "not posted while the request is in flight";
  Feed(Plain(31, Pattern(9)));
  conn_->HandlePackets();
  EXPECT_TRUE(conn_->handled.empty());
  conn_->Resume();
  EXPECT_EQ(engine_.queues().Pop(QueueKind::kCommand), conn_->Socket()) << "posted again on resume";
  conn_->HandlePackets();
  EXPECT_EQ(conn_->handled, (std::vector<Seen>{{30, Pattern(8)}, {31, Pattern(9)}}));
}

// A connection is in the command queue at most once, however many packets
// complete before a worker takes it; handling takes it out, so the next
// packet posts it again.
TEST_F(Pipeline, PostedToTheCommandQueueOnce) {
  struct Case {
    const char* name;
    int reads;  // receive passes, one packet each
  };
  const Case cases[] = {{"one packet", 1}, {"three reads", 3}, {"ten reads", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    destroyed_ = false;
    SetUp();
    for (int i = 0; i < c.reads; ++i) Feed(Plain(30, Pattern(8, i)));
    EXPECT_EQ(engine_.queues().Pop(QueueKind::kCommand), fd_);
    EXPECT_EQ(engine_.queues().Pop(QueueKind::kCommand), 0) << "queued once";
    conn_->HandlePackets();
    EXPECT_EQ(conn_->handled.size(), size_t(c.reads));
    Feed(Plain(31, Pattern(9)));
    EXPECT_EQ(engine_.queues().Pop(QueueKind::kCommand), fd_) << "posted again after handling";
  }
}

// A handler that releases the slot lock lets another worker read and try to
// handle the next packet: it waits for the first handler's loop.
TEST_F(Pipeline, PacketsOfOneConnectionNeverRunOnTwoThreadsAtOnce) {
  Feed(Plain(30, Pattern(8)));
  conn_->while_handling = [this] {
    Feed(Plain(31, Pattern(9)));
    conn_->HandlePackets();  // the other thread's pass
    EXPECT_EQ(conn_->handled.size(), 1u) << "31 must not start inside 30's handler";
  };
  conn_->HandlePackets();
  EXPECT_EQ(conn_->handled, (std::vector<Seen>{{30, Pattern(8)}, {31, Pattern(9)}}));
}

// The expected wire form of a parted reply: header, then 1000-byte parts.
Bytes PartedWire(uint16_t cmd, const Bytes& body) {
  return Parted(cmd, body, {1000});
}

TEST_F(Pipeline, PartialSendsResumeAtTheExactByte) {
  SmallSocketBuffers();
  const Bytes big = Pattern(200000, 5), parted = Pattern(250001, 9), tail = Pattern(100, 2);
  ASSERT_EQ(SendReply(conn_, 0, 0, 40, 0, big.data(), int32_t(big.size()), 0), 0);
  ASSERT_EQ(SendReply(conn_, 0, 1, 42, 0, parted.data(), int32_t(parted.size()), 0), 0);
  ASSERT_EQ(SendReply(conn_, 0, 0, 44, 0, tail.data(), int32_t(tail.size()), 0), 0);
  bool blocked = false;
  // Odd read sizes make the sends stop anywhere, prefixes included.
  Bytes got = Drain(777, &blocked);
  EXPECT_TRUE(blocked) << "the socket should have refused some bytes";
  Bytes expected = Cat({Plain(40, big), PartedWire(42, parted), Plain(44, tail)});
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(conn_->Replies().Bytes(), 0);
  EXPECT_EQ(conn_->BytesSent(), expected.size());
}

TEST_F(Pipeline, CancelReply) {
  const Bytes body = Pattern(250000, 4);
  const int32_t id = 9;
  struct Case {
    const char* name;
    uint8_t part_mode;
    bool started;  // part of it is already sent when cancelled
  };
  const Case cases[] = {
      {"parted, not started: never sent", 1, false},
      {"parted, started: ends with a zero part", 1, true},
      {"contiguous, not started: never sent", 0, false},
      {"contiguous, started: completes", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    destroyed_ = false;
    SetUp();
    SmallSocketBuffers();
    // A reply is written at once when nothing waits before it; a large
    // earlier reply that the socket cannot take keeps it from starting.
    const Bytes blocker = Pattern(400000, 6);
    if (!c.started) SendReply(conn_, 0, 0, 300, 0, blocker.data(), int32_t(blocker.size()), 0);
    SendReply(conn_, 0, c.part_mode, 264, 0, body.data(), int32_t(body.size()), id);
    SendReply(conn_, 0, 0, 264, 0, body.data(), 10, id + 1);  // another request id stays
    if (c.started) conn_->WriteReplies();
    conn_->CancelReply(264, id);
    Bytes got = Drain(5000);
    Bytes other = Plain(264, Bytes(body.begin(), body.begin() + 10));
    if (!c.started) {
      EXPECT_TRUE(got == Cat({Plain(300, blocker), other}));
      continue;
    }
    if (c.part_mode == 0) {
      EXPECT_TRUE(got == Cat({Plain(264, body), other}));
      continue;
    }
    // Header, whole 1000-byte parts of the body, a zero prefix, then the
    // other reply.
    ASSERT_GT(got.size(), 12u + other.size());
    Bytes stream(got.begin(), got.end() - other.size());
    EXPECT_TRUE(Bytes(got.end() - other.size(), got.end()) == other);
    size_t at = 12, parts = 0;
    int32_t prefix = -1;
    while (at + 4 <= stream.size()) {
      std::memcpy(&prefix, stream.data() + at, 4);
      at += 4;
      if (prefix == 0) break;
      ASSERT_EQ(prefix, 1000);
      EXPECT_EQ(std::memcmp(stream.data() + at, body.data() + parts * 1000, 1000), 0);
      at += 1000;
      ++parts;
    }
    EXPECT_EQ(prefix, 0);
    EXPECT_EQ(at, stream.size());
    EXPECT_LT(parts, 250u);
  }
}

// A peer that never reads its replies stops being read once they pile up,
// and is read again when they have gone out.
TEST_F(Pipeline, UnreadRepliesStopReceiving) {
  SmallSocketBuffers();
  const Bytes body = Pattern(3 << 20);
  for (int i = 0; i < 3; ++i) SendReply(conn_, 0, 0, 4, 0, body.data(), int32_t(body.size()), 0);
  conn_->WriteReplies();
  EXPECT_GT(conn_->Replies().Bytes(), kMaxConnectionBytes);
  EXPECT_FALSE(Has(engine_.poller().InterestBits(fd_), Interest::kRead)) << "read interest withdrawn";
  int large = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
  Bytes got = Drain(65536);
  EXPECT_EQ(got.size(), 3 * (12 + body.size()));
  EXPECT_TRUE(Has(engine_.poller().InterestBits(fd_), Interest::kRead)) << "read interest restored";
}

// Fault 2: a peer that resets in the middle of a packet is handled at once:
// the incomplete packet no longer holds the connection-closed packet back.
TEST_F(Pipeline, PeerResetMidPacketReachesTheSessionAtOnce) {
  Feed(Split(Plain(3, Pattern(300)), {100})[0]);
  linger hard{1, 0};
  setsockopt(peer_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(peer_);
  peer_ = socket(AF_INET, SOCK_STREAM, 0);  // TearDown closes something
  pollfd pfd{fd_, POLLIN, 0};
  poll(&pfd, 1, 1000);
  conn_->ReadSocket();
  EXPECT_EQ(conn_->Inbound().Framer().partial(), nullptr) << "the incomplete packet is dropped";
  conn_->HandlePackets();
  EXPECT_EQ(conn_->handled, (std::vector<Seen>{{2, {}}}));
}

// Fault 3: replies the peer does not read count against the bound; while
// they exceed it, packets wait (neither read nor handled), and they are
// handled once the peer drains the replies.
TEST_F(Pipeline, UnreadRepliesHoldPacketsBack) {
  SmallSocketBuffers();
  conn_->reply_size = 1 << 20;
  Bytes requests;
  for (int i = 0; i < 40; ++i) requests = Cat({requests, Plain(711, Le32(i))});
  Feed(requests);
  conn_->HandlePackets();
  EXPECT_LT(conn_->handled.size(), 40u);
  EXPECT_LE(conn_->Replies().Bytes(), kMaxConnectionBytes + (2 << 20));
  EXPECT_LE(conn_->HeldBytes(), kMaxConnectionBytes + (2 << 20));
  EXPECT_FALSE(Has(engine_.poller().InterestBits(fd_), Interest::kRead)) << "not read meanwhile";
  // The peer reads: the waiting packets are posted again and handled.
  int large = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
  Bytes got;
  uint8_t buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((conn_->handled.size() < 40 || conn_->Replies().Head()) &&
         std::chrono::steady_clock::now() < deadline) {
    ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    if (conn_->Replies().Head()) conn_->WriteReplies();
    if (engine_.queues().Pop(QueueKind::kCommand) == fd_) conn_->HandlePackets();
    if (n <= 0) {
      pollfd pfd{peer_, POLLIN, 0};
      poll(&pfd, 1, 1);  // until more replies arrive, at most a millisecond
    }
  }
  ASSERT_EQ(conn_->handled.size(), 40u) << "every request handled once the peer read";
  while (got.size() < 40 * (12 + (1u << 20))) {
    ssize_t n = recv(peer_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got.size(), 40 * (12 + (1u << 20)));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(conn_->handled[size_t(i)], (Seen{711, Le32(i)})) << "in order";
}

// Fault 4: a header announcing 6 MB reserves nothing; the buffer grows with
// the bytes that arrive.
TEST_F(Pipeline, BuffersGrowWithTheBytesReceived) {
  Feed(Cat({Header(kMaxMsgLen, 3), Pattern(1000)}));
  ASSERT_NE(conn_->Inbound().Framer().partial(), nullptr);
  EXPECT_LT(conn_->HeldBytes(), 4096);
  Feed(Pattern(100000));
  EXPECT_LT(conn_->HeldBytes(), 2 * 101000 + 4096);
}

// The bound always lets the largest legal packet through, both ways.
TEST_F(Pipeline, TheLargestLegalPacketPassesBothWays) {
  const Bytes body = Pattern(size_t(kMaxMsgLen), 3);
  const Bytes wire = Plain(9, body);
  std::thread writer([&] {
    for (size_t at = 0; at < wire.size();) {
      ssize_t n = send(peer_, wire.data() + at, wire.size() - at, 0);
      if (n <= 0) break;
      at += size_t(n);
    }
  });
  for (int i = 0; i < 100000 && Complete().empty(); ++i) {
    pollfd pfd{fd_, POLLIN, 0};
    poll(&pfd, 1, 10);
    conn_->ReadSocket();
  }
  writer.join();
  ASSERT_EQ(Complete().size(), 1u);
  EXPECT_TRUE(Complete()[0].body == body);
  conn_->HandlePackets();
  ASSERT_EQ(SendReply(conn_, 0, 0, 10, 0, body.data(), int32_t(body.size()), 0), 0);
  Bytes got = Drain(65536);
  EXPECT_EQ(got.size(), 12 + body.size());
}

// Fault 5: before login the announced body and its inflated size are
// bounded; beyond, the packet is malformed.
TEST_F(Pipeline, PreLoginBounds) {
  conn_->logged_in = false;
  Feed(Header(kPreLoginMaxBody + 1, 3));
  EXPECT_EQ(Complete(), (std::vector<Seen>{{2, {}}}));
  EXPECT_NE(Log().find("CConnection::RecvSkb, 1 msglen=16385"), std::string::npos) << Log();

  TearDown();
  destroyed_ = false;
  SetUp();
  conn_->logged_in = false;
  // A compressed body whose plain size is above the bound: refused before
  // anything is inflated.
  const Bytes zeros(100000, 0);
  uLongf room = compressBound(zeros.size());
  Bytes deflated(room);
  ASSERT_EQ(compress(deflated.data(), &room, zeros.data(), zeros.size()), Z_OK);
  deflated.resize(room);
  Feed(Cat(
      {Header(int32_t(4 + deflated.size()), 3, 0, kFlagCompressed), Le32(int32_t(zeros.size())), deflated}));
  conn_->HandlePackets();
  EXPECT_TRUE(destroyed_);
  EXPECT_NE(Log().find("InvaluePkt"), std::string::npos);
}

}  // namespace
