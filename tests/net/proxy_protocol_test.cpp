// Connections through a load balancer that sends PROXY protocol v2 headers
// (ProxyProtocolFrom), against the real server process. The balancer is
// 127.0.0.2 (a ProxyRelay, or the test itself on a raw socket); its clients
// come from 127.0.0.3 and 127.0.0.4; 127.0.0.1 is an ordinary client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/km_client.h"
#include "net/key_challenge.h"
#include "net/packet_header.h"
#include "protocol/login_results.h"
#include "proxy_relay.h"
#include "proxy_v2_bytes.h"
#include "server_process.h"
#include "tests/foundation/wait_until.h"
#include "tests/session/session_client.h"

namespace {

using proxy_v2::Bytes;

const std::string kBalancer = "127.0.0.2";
const std::string kListBalancer = "\"ProxyProtocolFrom\": \"" + kBalancer + "\"";
constexpr uint16_t kTimeQuery = 3, kTimeReply = 4;

template <typename F>
bool Eventually(F condition, int timeout_ms) {
  return WaitUntil(condition, std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(20));
}

bool SendBytes(int sock, const Bytes& bytes) {
  return bytes.empty() || send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Reads up to `n` bytes within `timeout_ms`; fewer when the server closes.
struct Received {
  Bytes bytes;
  bool closed = false;
};
Received ReadFor(int sock, size_t n, int timeout_ms) {
  Received out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.bytes.size() < n && !out.closed) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{sock, POLLIN, 0};
    if (poll(&ready, 1, int(left.count())) <= 0) continue;
    uint8_t buf[256];
    const ssize_t got = recv(sock, buf, std::min(sizeof buf, n - out.bytes.size()), 0);
    if (got <= 0)
      out.closed = true;
    else
      out.bytes.insert(out.bytes.end(), buf, buf + got);
  }
  return out;
}

constexpr size_t kChallengeSize = kMsgHeadSize + sizeof(tagKeyChallenge);

bool IsKeyChallenge(const Bytes& bytes) {
  if (bytes.size() != kChallengeSize) return false;
  PacketHeader head;
  std::memcpy(&head, bytes.data(), sizeof head);
  return head.nCmd == kCmdKeyChallenge && head.nMsgLen == int32_t(sizeof(tagKeyChallenge));
}

bool TimeAnswered(KmClient& client) {
  if (!client.Send(kTimeQuery, 7)) return false;
  auto reply = client.Receive(3000);
  return reply && reply->head.nCmd == kTimeReply;
}

// Two clients behind one balancer are counted apart, each against its own
// cap per address; one client's connections through it are counted together,
// and the one over the cap is refused with a line naming both.
TEST(ProxyProtocol, ClientsBehindTheBalancerAreCountedByTheirOwnAddress) {
  ServerProcess server;
  // Two balancers listed: the setting is a list.
  server.AddSettings("\"ProxyProtocolFrom\": \"10.9.9.9," + kBalancer +
                     "\", \"MaxConnectionsPerAddress\": 2");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  ProxyRelay relay(server.port(), kBalancer);
  ASSERT_TRUE(relay.Start());
  std::vector<std::unique_ptr<KmClient>> clients;
  auto through = [&](const std::string& source) {
    auto client = std::make_unique<KmClient>();
    client->SetSourceAddress(source);
    const bool served = client->Connect("127.0.0.1", relay.port(), 3000) && TimeAnswered(*client);
    clients.push_back(std::move(client));
    return served;
  };
  EXPECT_TRUE(through("127.0.0.3"));
  EXPECT_TRUE(through("127.0.0.3"));
  EXPECT_FALSE(through("127.0.0.3")) << "a third connection of one client";
  EXPECT_TRUE(
      server.WaitForDiagLine("Error,PROXY header from 127.0.0.2,client 127.0.0.3 over the cap per address"))
      << server.DiagLog();
  EXPECT_TRUE(through("127.0.0.4")) << "another client behind the same balancer";
  EXPECT_TRUE(through("127.0.0.4"));
  KmClient direct;
  EXPECT_TRUE(direct.Connect("127.0.0.1", server.port(), 3000) && TimeAnswered(direct))
      << "a client that is not behind the balancer, as before";
  clients[0]->Close();
  EXPECT_TRUE(Eventually([&] { return through("127.0.0.3"); }, 3000))
      << "a freed place is the client's again";
}

// The administrator allow list sees the client the header names, not the
// balancer; the refusal's run-log line names the client.
TEST(ProxyProtocol, AllowListSeesTheClientsAddress) {
  ServerProcess server;
  server.AddSettings(kListBalancer +
                     ", \"RemoteAllow\": 1, \"AllowListOnly\": 1, \"RemoteAllowList\": \"desk|127.0.0.3|\"");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  ProxyRelay relay(server.port(), kBalancer);
  ASSERT_TRUE(relay.Start());
  auto admin_from = [&](const std::string& source) {
    KmClient client;
    client.SetSourceAddress(source);
    EXPECT_TRUE(client.Connect("127.0.0.1", relay.port(), 3000)) << source;
    return LogIn(client, Admin()).result;
  };
  EXPECT_EQ(admin_from("127.0.0.3"), kLoginResultAdminOk);
  EXPECT_EQ(admin_from("127.0.0.4"), kLoginResultAdminAddressRefused);
  EXPECT_TRUE(Eventually(
      [&] { return server.RunLog().find("ip=127.0.0.4], MAC or IP is invalid") != std::string::npos; }, 3000))
      << server.RunLog();
}

// Refused: a header from an address not listed (which may have had the key
// challenge first, as any client gets it), and from the listed balancer a header that is
// wrong, or none at all (within the pre-login limit); the balancer gets
// nothing before it is closed. Each with a line naming the peer.
TEST(ProxyProtocol, RefusedHeadersClose) {
  ServerProcess server;
  server.AddSettings(kListBalancer + ", \"LoginIdleSeconds\": 1");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  PacketHeader time_query{0, 0, 0, kTimeQuery, 7};
  Bytes packet(sizeof time_query);
  std::memcpy(packet.data(), &time_query, sizeof time_query);
  struct Case {
    const char* name;
    std::string source;
    Bytes sent;
    bool challenge_may_come;  // as to any client not behind a balancer
    const char* line;
  };
  const Case cases[] = {
      {"a header from an address not listed", "127.0.0.1", proxy_v2::ProxyIpv4("127.0.0.3", 5000), true,
       "Error,PROXY header from 127.0.0.1,not expected"},
      {"a packet instead of the header", kBalancer, packet, false,
       "Error,PROXY header from 127.0.0.2,no PROXY protocol v2 signature"},
      {"an IPv6 client", kBalancer,
       proxy_v2::Header(proxy_v2::kVersionProxy, ProxyHeaderParser::kTcpOverIpv6, Bytes(36, 1)), false,
       "Error,PROXY header from 127.0.0.2,TCP over IPv6"},
      {"no header at all",
       kBalancer,
       {},
       false,
       "Error,PROXY header from 127.0.0.2,not complete within the pre-login limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = server.DiagLog().size();
    const int sock = ConnectFrom(c.source, server.port());
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(SendBytes(sock, c.sent));
    const Received back = ReadFor(sock, kChallengeSize + 1, 5000);
    EXPECT_TRUE(back.closed);
    EXPECT_TRUE(back.bytes.empty() || (c.challenge_may_come && IsKeyChallenge(back.bytes)))
        << back.bytes.size() << " bytes before the close";
    EXPECT_TRUE(server.WaitForDiagLine(c.line, 3000, from)) << server.DiagLog();
    close(sock);
  }
}

// The key challenge goes out only once the header is complete, even when it
// comes in pieces.
TEST(ProxyProtocol, NothingGoesOutBeforeTheHeaderIsComplete) {
  ServerProcess server;
  server.AddSettings(kListBalancer);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  const Bytes header = proxy_v2::ProxyIpv4("127.0.0.3", 5000);
  const int sock = ConnectFrom(kBalancer, server.port());
  ASSERT_GE(sock, 0);
  ASSERT_TRUE(SendBytes(sock, Bytes(header.begin(), header.begin() + 20)));
  const Received early = ReadFor(sock, 1, 500);
  EXPECT_TRUE(early.bytes.empty() && !early.closed);
  ASSERT_TRUE(SendBytes(sock, Bytes(header.begin() + 20, header.end())));
  EXPECT_TRUE(IsKeyChallenge(ReadFor(sock, kChallengeSize, 3000).bytes));
  close(sock);
}

// HAProxy's health check (check-send-proxy: a LOCAL header, then it closes)
// is answered and closed like any short connection: no refusal, and with a
// cap of one connection per address the balancer's own checks follow one
// another, each counted against the balancer and released when it ends.
TEST(ProxyProtocol, HealthCheckIsAnsweredAndClosedNormally) {
  ServerProcess server;
  server.AddSettings(kListBalancer + ", \"MaxConnectionsPerAddress\": 1");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  auto check = [&] {
    const int sock = ConnectFrom(kBalancer, server.port());
    const bool answered = sock >= 0 && SendBytes(sock, proxy_v2::Local()) &&
                          IsKeyChallenge(ReadFor(sock, kChallengeSize, 3000).bytes);
    if (sock >= 0) close(sock);
    return answered;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(check()) << "check " << i;
    // Closed by the server, and so released, before the next one comes.
    EXPECT_TRUE(Eventually([&] { return server.HeldConnections().empty(); }, 3000));
  }
  EXPECT_EQ(server.DiagLog().find("Error,PROXY"), std::string::npos) << server.DiagLog();
}

}  // namespace
