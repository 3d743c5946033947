// The faults of issue 10 against the real server process: each case failed
// on the engine before the change.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "client/km_client.h"
#include "net/connection.h"
#include "net/packet_header.h"
#include "server_process.h"
#include "tests/foundation/wait_until.h"

namespace {

constexpr uint16_t kTimeQuery = 3, kTimeReply = 4;

// A plain TCP connection to the server, without the protocol.
int RawConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset instead of an orderly end.
void Reset(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

bool TimeAnswered(KmClient& client) {
  if (!client.Send(kTimeQuery, 7)) return false;
  auto reply = client.Receive(3000);
  return reply && reply->head.nCmd == kTimeReply;
}

bool NewcomerServed(uint16_t port, const std::string& source = "") {
  KmClient client;
  if (!source.empty()) client.SetSourceAddress(source);
  return client.Connect("127.0.0.1", port, 3000) && TimeAnswered(client);
}

// Waits until `condition` holds, up to `timeout_ms`.
template <typename F>
bool Eventually(F condition, int timeout_ms) {
  return WaitUntil(condition, std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(20));
}

// Fault 1: at the descriptor limit the accept loop used to end after two
// errors in a row, closing every connection; a newcomer was then refused.
TEST(Robustness, AcceptSurvivesTheDescriptorLimit) {
  ServerProcess server;
  server.SetDescriptorLimit(64);
  server.AddSettings("\"MaxConnections\": 1000");  // the cap must not hide the limit
  ASSERT_TRUE(server.Start()) << server.Stderr();
  KmClient kept;
  ASSERT_TRUE(kept.Connect("127.0.0.1", server.port()));
  std::vector<int> flood;
  for (int i = 0; i < 80; ++i) {
    int fd = RawConnect(server.port());
    if (fd >= 0) flood.push_back(fd);
  }
  // The flood has reached the limit once the accept loop reports it.
  server.WaitForDiagLine("Error,accept failed", 5000);
  for (int fd : flood) close(fd);
  EXPECT_TRUE(TimeAnswered(kept)) << "connections made before the flood stay";
  EXPECT_TRUE(Eventually([&] { return NewcomerServed(server.port()); }, 5000))
      << "a newcomer is served again";
  EXPECT_NE(server.DiagLog().find("Error,accept failed"), std::string::npos) << server.DiagLog();
  EXPECT_EQ(server.DiagLog().find("AcceptThread,thread exit"), std::string::npos);
}

// Fault 6: connections in all and per address are capped by settings; a
// connection beyond a cap is closed at once, and a freed place is reused.
TEST(Robustness, CapsInAllAndPerAddress) {
  ServerProcess server;
  server.AddSettings("\"MaxConnections\": 4, \"MaxConnectionsPerAddress\": 2");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  // The start's probe connection is counted until the server has seen it go.
  ASSERT_TRUE(Eventually([&] { return server.HeldConnections().empty(); }, 3000));
  std::vector<std::unique_ptr<KmClient>> clients;
  auto add = [&](const std::string& source) {
    auto c = std::make_unique<KmClient>();
    c->SetSourceAddress(source);
    bool ok = c->Connect("127.0.0.1", server.port(), 2000);
    clients.push_back(std::move(c));
    return ok;
  };
  EXPECT_TRUE(add("127.0.0.1"));
  EXPECT_TRUE(add("127.0.0.1"));
  EXPECT_FALSE(add("127.0.0.1")) << "third from one address";
  EXPECT_TRUE(add("127.0.0.2"));
  EXPECT_TRUE(add("127.0.0.3"));
  EXPECT_FALSE(add("127.0.0.4")) << "fifth in all";
  clients[0]->Close();
  EXPECT_TRUE(Eventually([&] { return NewcomerServed(server.port(), "127.0.0.1"); }, 3000))
      << "a freed place is taken again";
}

// Fault 2: a peer that resets in the middle of a packet used to keep its
// descriptor until the 200-second reaper.
TEST(Robustness, PeersThatResetMidPacketAreClosedAtOnce) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  // The start's probe connection is not part of the baseline.
  ASSERT_TRUE(Eventually([&] { return server.HeldConnections().empty(); }, 3000));
  const int before = server.OpenDescriptors();
  std::vector<int> peers;
  for (int i = 0; i < 30; ++i) {
    KmClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
    std::vector<uint8_t> body(300, 7);
    auto wire = client.Encode(kTimeQuery, 1, body.data(), body.size());
    ASSERT_TRUE(client.SendRaw(wire.data(), 100));  // header and part of the body
    peers.push_back(dup(client.Fd()));
  }
  EXPECT_TRUE(Eventually([&] { return server.OpenDescriptors() >= before + 30; }, 3000))
      << "every peer accepted: " << server.OpenDescriptors() << " open, " << before << " before";
  EXPECT_GE(server.HeldConnections().size(), 30u) << "the kernel's list shows the server's side";
  for (int fd : peers) Reset(fd);
  EXPECT_TRUE(Eventually([&] { return server.OpenDescriptors() <= before; }, 3000))
      << server.OpenDescriptors() << " open, " << before << " before";
}

// Fault 4: a header reserved its announced length at once.
TEST(Robustness, AnnouncedLengthsReserveNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  ASSERT_TRUE(Eventually([&] { return server.HeldConnections().empty(); }, 3000));
  const long before = server.DataKb();
  std::vector<std::unique_ptr<KmClient>> clients;
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<KmClient>();
    ASSERT_TRUE(c->Connect("127.0.0.1", server.port()));
    PacketHeader head{kMaxMsgLen, kFlagEnciphered, 0, kTimeQuery, 0};
    ASSERT_TRUE(c->SendRaw(&head, sizeof head));
    clients.push_back(std::move(c));
  }
  // Every header has been read once the server holds nothing unread.
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& side : server.HeldConnections())
          if (side.unread > 0) return false;
        return true;
      },
      3000));
  EXPECT_LT(server.DataKb() - before, 64 * 1024) << "60 headers announcing 6 MB each";
}

// Fault 5: before login a packet may not inflate beyond the pre-login bound
// (it used to inflate up to 30 MB and be answered), nor announce more.
TEST(Robustness, PreLoginBodiesAreBounded) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  KmClient inflating;
  ASSERT_TRUE(inflating.Connect("127.0.0.1", server.port()));
  std::vector<uint8_t> zeros(1 << 20, 0);  // 1 MB that compresses to a few KB
  ASSERT_TRUE(inflating.Send(kTimeQuery, 1, zeros.data(), zeros.size(), kFlagEnciphered | kFlagCompressed));
  EXPECT_TRUE(inflating.WaitClosed(3000)) << "refused as malformed, not answered";

  KmClient announcing;
  ASSERT_TRUE(announcing.Connect("127.0.0.1", server.port()));
  PacketHeader head{kPreLoginMaxBody + 1, kFlagEnciphered, 0, kTimeQuery, 0};
  ASSERT_TRUE(announcing.SendRaw(&head, sizeof head));
  EXPECT_TRUE(announcing.WaitClosed(3000));

  KmClient small;
  ASSERT_TRUE(small.Connect("127.0.0.1", server.port()));
  std::vector<uint8_t> body(kPreLoginMaxBody, 1);
  ASSERT_TRUE(small.Send(kTimeQuery, 1, body.data(), body.size(), kFlagEnciphered | kFlagCompressed));
  auto reply = small.Receive(3000);
  EXPECT_TRUE(reply && reply->head.nCmd == kTimeReply) << "the bound itself is allowed";
}

// Fault 6: a connection that does not log in is closed after the shorter
// pre-login idle limit (a setting), not after 200 seconds.
TEST(Robustness, PreLoginIdleLimit) {
  ServerProcess server;
  server.AddSettings("\"LoginIdleSeconds\": 1");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  KmClient idle;
  ASSERT_TRUE(idle.Connect("127.0.0.1", server.port()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.WaitClosed(4000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
}

// Fault 7: the line per accepted connection goes to standard output only
// when that is a terminal (here it is a file).
TEST(Robustness, AcceptLineOnlyOnATerminal) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  KmClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(TimeAnswered(client));
  client.Close();
  EXPECT_EQ(server.Stop(), 0);  // standard output to a file is flushed at exit
  EXPECT_EQ(server.Stdout().find("connect from"), std::string::npos) << server.Stdout();
}

}  // namespace
