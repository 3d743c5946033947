// The server process end to end: real sockets, the protocol client library.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "client/km_client.h"
#include "crypto/md5.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"
#include "server_process.h"

namespace {

constexpr uint16_t kTimeQuery = CMD_GET_TIME, kTimeReply = CMD_GET_TIME_REPLY, kCancel = CMD_CANCEL_REQ,
                   kCancelReply = CMD_CANCEL_REPLY;

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Whether a TCP connection to address:port is accepted.
bool Reaches(const std::string& address, uint16_t port) {
  // SOCK_CLOEXEC keeps this socket out of any process started later by fork and exec.
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const bool reached = connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(sock);
  return reached;
}

// An IPv4 address of this machine outside 127/8; empty when it has none.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const in_addr in = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    if ((ntohl(in.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    found = inet_ntop(AF_INET, &in, text, sizeof text);
  }
  freeifaddrs(list);
  return found;
}

// One server process serves every test in this suite. It is started before the first test and
// deleted after the last, so the tests share its diagnostic log and take the log's size before
// they act.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::unique_ptr<KmClient> Connect() {
    auto client = std::make_unique<KmClient>();
    // A failed connect still returns the client; the test's next send or receive then fails.
    EXPECT_TRUE(client->Connect("127.0.0.1", server_->port()));
    return client;
  }

  // A time query answered on `client` proves the connection still works.
  static void ExpectTimeAnswered(KmClient& client) {
    // A failing ASSERT here returns only from this helper, and the calling test goes on.
    ASSERT_TRUE(client.Send(kTimeQuery, 7));
    auto reply = client.Receive();
    ASSERT_TRUE(reply) << int(client.LastStatus());
    EXPECT_EQ(reply->head.nCmd, kTimeReply);
    // The body is the server's clock as a 4-byte count of seconds. It must be within 5 seconds of
    // this machine's clock.
    ASSERT_EQ(reply->body.size(), 4u);
    uint32_t server_time;
    std::memcpy(&server_time, reply->body.data(), 4);
    EXPECT_NEAR(double(server_time), double(time(nullptr)), 5);
  }

  // Sends `bytes` in slices of the given sizes (the last size repeats),
  // pausing so that the server reads each slice on its own.
  static void SendSliced(KmClient& client, const std::vector<uint8_t>& bytes, std::vector<size_t> sizes,
                         int pause_ms = 5) {
    size_t at = 0, i = 0;
    while (at < bytes.size()) {
      // The index stops at the last size, which then repeats. A 40-byte wire with sizes {5, 4, 3,
      // 1000} goes out as 5, 4, 3 and the remaining 28.
      size_t n = std::min(sizes[std::min(i++, sizes.size() - 1)], bytes.size() - at);
      ASSERT_TRUE(client.SendRaw(bytes.data() + at, n));
      at += n;
      SleepMs(pause_ms);
    }
  }

  static ServerProcess* server_;
};

ServerProcess* ServerTest::server_ = nullptr;

TEST_F(ServerTest, ChallengeCarriesLayoutAndKey) {
  KmClient client;
  // With false as the fourth argument, the challenge stays unread, so it is the first packet this
  // test receives.
  ASSERT_TRUE(client.Connect("127.0.0.1", server_->port(), 5000, false));
  auto packet = client.Receive();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->head.nCmd, CMD_KEY_CHALLENGE);
  EXPECT_EQ(packet->wire_flag, 0);
  EXPECT_EQ(packet->head.nParam, 0);
  // The 50-byte challenge holds 10 characters from 65 to 127, two zero bytes, a 4-byte slot at
  // offset 12, the server's time at offset 16, and 30 zero bytes to the end.
  ASSERT_EQ(packet->body.size(), 50u);
  const uint8_t* body = packet->body.data();
  for (int i = 0; i < 10; ++i) {
    EXPECT_GE(body[i], 65);
    EXPECT_LE(body[i], 127);
  }
  EXPECT_EQ(body[10] | body[11], 0);
  int32_t slot, server_time;
  std::memcpy(&slot, body + 12, 4);
  std::memcpy(&server_time, body + 16, 4);
  EXPECT_GT(slot, 2);
  EXPECT_LT(slot, 65535);
  EXPECT_NEAR(double(server_time), double(time(nullptr)), 5);
  for (int i = 20; i < 50; ++i) EXPECT_EQ(body[i], 0) << i;

  // The client's own key derivation (connect again) is accepted by the server.
  auto keyed = Connect();
  uint8_t expected[16];
  // The key is the MD5 digest of the 10 challenge characters. The time reply that follows shows
  // the server deciphers with the same key.
  Md5Digest(keyed->Challenge().szChars, 10, expected);
  EXPECT_EQ(std::memcmp(expected, keyed->Key(), 16), 0);
  ExpectTimeAnswered(*keyed);
}

TEST_F(ServerTest, TimeQueryIsAnsweredEnciphered) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(kTimeQuery, 1234));
  auto reply = client->Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->head.nCmd, kTimeReply);
  EXPECT_EQ(reply->wire_flag, kFlagEnciphered);
  // The reply is a 4-byte time body plus the 16-byte digest that follows an enciphered body.
  EXPECT_EQ(reply->wire_length, 4 + 16);
  EXPECT_EQ(reply->head.nParam, 0);
}

// Headers and bodies cut across reads still make whole packets.
TEST_F(ServerTest, SplitHeadersAndPartedBodies) {
  struct Case {
    const char* name;
    size_t body_length;
    bool parted;
    std::vector<size_t> part_sizes;
    std::vector<size_t> slices;
  };
  const Case cases[] = {
      {"header 5/4/3, empty body", 0, false, {}, {5, 4, 3, 1000}},
      {"header 5/4/3, body above 200", 300, false, {}, {5, 4, 3, 100}},
      {"compressed body, header 1 by 1", 5000, false, {}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 5000}},
      {"parted, odd slices", 3001, true, {1, 1536, 7, 999}, {5, 4, 3, 2, 1, 7, 999, 13, 1500, 331}},
      {"parted, prefix split", 2500, true, {1000}, {14, 1, 1, 1, 1003, 2, 2, 700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    std::vector<uint8_t> body(c.body_length);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i % 7);  // compressible
    // Only unparted bodies of 100 bytes or more are compressed. So the 300- and 5000-byte cases
    // are compressed, and the empty and parted cases are not.
    uint8_t flags = c.body_length >= 100 && !c.parted ? (kFlagEnciphered | kFlagCompressed) : kFlagEnciphered;
    auto wire = client->Encode(kTimeQuery, 9, body.data(), body.size(), flags, c.parted ? 1 : 0);
    if (c.parted) wire = KmClient::ToParted(wire, c.part_sizes);
    SendSliced(*client, wire, c.slices);
    // Any byte out of place would fail the digest and close the connection.
    auto reply = client->Receive();
    ASSERT_TRUE(reply) << int(client->LastStatus());
    EXPECT_EQ(reply->head.nCmd, kTimeReply);
  }
}

TEST_F(ServerTest, ZeroPartAbandonsThePacketSilently) {
  auto client = Connect();
  std::vector<uint8_t> body(2000, 0x5A);
  auto wire =
      KmClient::ToParted(client->Encode(kTimeQuery, 1, body.data(), body.size(), kFlagEnciphered, 1), {700});
  // This keeps the 12 header bytes, a 4-byte part length and the 700 bytes of the first part. The
  // rest of the packet is never sent.
  wire.resize(12 + 4 + 700);              // header and the first part
  wire.insert(wire.end(), {0, 0, 0, 0});  // a zero part abandons it
  ASSERT_TRUE(client->SendRaw(wire.data(), wire.size()));
  ExpectTimeAnswered(*client);
  // After the time reply, 300 ms of silence shows that the abandoned query got no answer.
  EXPECT_FALSE(client->Receive(300)) << "the abandoned packet must not be answered";
  EXPECT_EQ(client->LastStatus(), KmClient::Status::kTimeout);
}

// Packets that fail the inbound check or the cipher rule close the
// connection with their log line; other connections carry on.
TEST_F(ServerTest, InvalidPacketsCloseTheConnection) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(KmClient&)> make;
    std::string log_line;
  };
  // Flipping one bit anywhere under the digest fails the check. Offsets 6 and 8 fall in the plain
  // header at nCmd and nParam, and offset 13 falls in the body. The logged len=20 is the 4-byte
  // body plus its 16-byte digest.
  auto tampered = [](size_t offset) {
    return [offset](KmClient& c) {
      auto wire = c.Encode(kTimeQuery, 5, "abcd", 4);
      wire[offset] ^= 0x01;
      return wire;
    };
  };
  // An enciphered, digest-correct packet that claims compression with a bad
  // uncompressed length.
  auto bad_length = [](int32_t plain_length) {
    return [plain_length](KmClient& c) {
      // The body is a 4-byte uncompressed length and 20 filler bytes. With the digest, the header
      // announces 40, which is the len=40 in the expected line.
      std::vector<uint8_t> body(4 + 20, 0x11);
      std::memcpy(body.data(), &plain_length, 4);
      PacketHeader head{int32_t(body.size() + 16), kFlagEnciphered | kFlagCompressed, 0, kTimeQuery, 0};
      std::vector<uint8_t> wire(12);
      std::memcpy(wire.data(), &head, 12);
      wire.insert(wire.end(), body.begin(), body.end());
      uint8_t digest[16];
      Md5 md5;
      // The digest covers the header and the body. It is then enciphered together with the body,
      // while the header stays plain.
      md5.Update(wire.data(), wire.size());
      md5.Final(digest);
      wire.insert(wire.end(), digest, digest + 16);
      c.Cipher().Encipher(wire.data() + 12, wire.size() - 12);
      return wire;
    };
  };
  // 31457281 is one byte above 30 MiB (31457280).
  const Case cases[] = {
      {"tampered nCmd", tampered(6), "CConnection::DealSkb,Error,InvaluePkt from 127.0.0.1,len=20,0"},
      {"tampered nParam", tampered(8), "CConnection::DealSkb,Error,InvaluePkt from 127.0.0.1,len=20,0"},
      {"tampered body", tampered(13), "CConnection::DealSkb,Error,InvaluePkt from 127.0.0.1,len=20,0"},
      {"uncompressed length 0", bad_length(0), "InvaluePkt from 127.0.0.1,len=40,0"},
      {"uncompressed length too large", bad_length(31457281), "InvaluePkt from 127.0.0.1,len=40,0"},
      {"unenciphered 711", [](KmClient& c) { return c.Encode(CMD_GET_TILE, 0, nullptr, 0, 0); },
       "KsConnect::DealCmd,recv not crypt packet,127.0.0.1"},
      {"cancel body not 12 bytes", [](KmClient& c) { return c.Encode(kCancel, 0, "12345678", 8); },
       "CConnection::DealCmd,err,CMD_CANCEL_REQ"},
  };
  // The bystander must still be answered after each case, which shows that only the offending
  // connection was closed.
  auto bystander = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    auto wire = c.make(*client);
    // The log size is taken before the send, so the wait below looks only at lines this case can
    // have caused.
    size_t log_size = server_->DiagLog().size();
    ASSERT_TRUE(client->SendRaw(wire.data(), wire.size()));
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(server_->WaitForDiagLine(c.log_line, 3000, log_size));
    ExpectTimeAnswered(*bystander);
  }
}

// Framing errors end the connection through the connection-closed packet.
TEST_F(ServerTest, MalformedFramingClosesOnlyThatConnection) {
  auto header = [](int32_t len, uint8_t part_mode) {
    PacketHeader head{len, kFlagEnciphered, part_mode, kTimeQuery, 0};
    std::vector<uint8_t> wire(12);
    std::memcpy(wire.data(), &head, 12);
    return wire;
  };
  // The 4-byte part length `part` and the `data` filler bytes that follow it need not agree.
  auto with_prefix = [](std::vector<uint8_t> wire, int32_t part, size_t data) {
    const auto* p = reinterpret_cast<const uint8_t*>(&part);
    wire.insert(wire.end(), p, p + 4);
    wire.insert(wire.end(), data, 0x33);
    return wire;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    std::string log_line;
  };
  // The logged 6291457 is kMaxMsgLen plus one. The last case announces a 100-byte body but a
  // 101-byte part.
  const Case cases[] = {
      {"length above the limit", header(kMaxMsgLen + 1, 0), "CConnection::RecvSkb, 1 msglen=6291457"},
      {"negative length", header(-1, 0), "CConnection::RecvSkb, 1 msglen=-1"},
      {"part above 1536", with_prefix(header(4000, 1), 1537, 0), "CConnection::RecvSkb error,nPartLen=1537"},
      {"part overruns the body", with_prefix(header(100, 1), 101, 101),
       "CConnection::RecvSkb11 error,msglen=100, cpylen=101"},
  };
  auto bystander = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    size_t log_size = server_->DiagLog().size();
    ASSERT_TRUE(client->SendRaw(c.wire.data(), c.wire.size()));
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(server_->WaitForDiagLine(c.log_line, 3000, log_size));
    ExpectTimeAnswered(*bystander);
  }
  // A peer that leaves in the middle of a packet.
  {
    auto client = Connect();
    auto wire = client->Encode(kTimeQuery, 0, std::vector<uint8_t>(500).data(), 500);
    // Only half of a 500-byte packet is sent before the close. Dropping the unfinished packet must
    // not disturb the bystander.
    ASSERT_TRUE(client->SendRaw(wire.data(), wire.size() / 2));
    client->Close();
  }
  ExpectTimeAnswered(*bystander);
}

TEST_F(ServerTest, UnknownCommandIsLoggedAndIgnored) {
  auto client = Connect();
  // Before login, a tile request draws no log line at all; the check for code 711 below confirms
  // this. The unknown code 9000 is logged.
  ASSERT_TRUE(client->Send(CMD_GET_TILE, 0));  // a tile request before login: ignored without a line
  ASSERT_TRUE(client->Send(9000, 0));
  EXPECT_TRUE(server_->WaitForDiagLine("CConnection::DealCmd,unsupport cmd,nCmd=9000,127.0.0.1,"));
  EXPECT_EQ(server_->DiagLog().find("nCmd=711"), std::string::npos);
  ExpectTimeAnswered(*client);
}

TEST_F(ServerTest, CancelWithNothingQueuedStillAnswers) {
  auto client = Connect();
  int32_t cancel[3] = {264, 77, 0};
  // The body is three 4-byte integers, the 12 bytes the cancel check requires. With nothing
  // queued, the reply still comes, enciphered and empty.
  ASSERT_TRUE(client->Send(kCancel, 3, cancel, sizeof cancel));
  auto reply = client->Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->head.nCmd, kCancelReply);
  EXPECT_EQ(reply->wire_flag, kFlagEnciphered);
  EXPECT_EQ(reply->head.nParam, 0);
  EXPECT_TRUE(reply->body.empty());
}

// Far more reply bytes than the socket buffers hold reach a reader that
// only starts reading late and then reads slowly.
TEST_F(ServerTest, SlowReaderReceivesEveryReplyWhole) {
  KmClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server_->port()));
  // A 32 KB receive buffer makes replies back up into the server long before the reader starts.
  int small = 32768;
  setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Each reply is a 12-byte header, a 4-byte body and a 16-byte digest, so 32 bytes × 30000 =
  // 960000 bytes.
  constexpr int kQueries = 30000;  // about 1 MB of replies
  auto one = client.Encode(kTimeQuery, 0, nullptr, 0);
  std::vector<uint8_t> burst;
  for (int i = 0; i < kQueries; ++i) burst.insert(burst.end(), one.begin(), one.end());
  // Writing from its own thread keeps the queries flowing while the replies go unread. The reader
  // starts half a second later and pauses 20 ms every 2000 replies.
  std::thread writer([&] { EXPECT_TRUE(client.SendRaw(burst.data(), burst.size())); });
  SleepMs(500);
  int received = 0;
  for (; received < kQueries; ++received) {
    if (received % 2000 == 0) SleepMs(20);
    auto reply = client.Receive(10000);
    // A 10-second gap ends the count early, and the check below then shows the last status.
    if (!reply) break;
    ASSERT_EQ(reply->head.nCmd, kTimeReply);
  }
  writer.join();
  EXPECT_EQ(received, kQueries) << int(client.LastStatus());
}

// A peer that sends without ever reading its replies is stopped being read
// once its replies pile up: the server's memory stays bounded and the peer's
// own sends block.
TEST_F(ServerTest, PeerThatNeverReadsIsHeldToItsShare) {
  auto bystander = Connect();
  long rss_before = server_->RssKb();
  KmClient flooder;
  ASSERT_TRUE(flooder.Connect("127.0.0.1", server_->port()));
  auto one = flooder.Encode(kTimeQuery, 0, nullptr, 0);
  std::vector<uint8_t> burst;
  for (int i = 0; i < 20000; ++i) burst.insert(burst.end(), one.begin(), one.end());
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int blocked_ms = 0;
  // The loop ends after a full second in which no byte is accepted, or after 20 seconds in all.
  while (blocked_ms < 1000 && std::chrono::steady_clock::now() < deadline) {
    // Each query is 28 bytes: a header and a digest, with no body. Taking the offset modulo the
    // burst resumes exactly where a short send stopped, so the server only ever sees whole
    // packets.
    size_t at = sent % burst.size();  // the stream stays in frame across short sends
    ssize_t n = send(flooder.Fd(), burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
      blocked_ms = 0;
      continue;
    }
    // With MSG_DONTWAIT, EAGAIN means the server stopped reading and the socket buffers are full.
    // Any other error means the connection itself failed.
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "the flooder's connection failed: " << errno;
    SleepMs(10);
    blocked_ms += 10;
  }
  // Only a loop that ended by blocking leaves blocked_ms at exactly 1000.
  EXPECT_EQ(blocked_ms, 1000) << "the server kept reading " << sent << " bytes";
  // 8 MB of replies and 8 MB of queued requests at most, counted with their
  // nodes, plus what the socket buffers hold.
  EXPECT_LT(server_->RssKb() - rss_before, 64 * 1024) << "sent " << sent;
  ExpectTimeAnswered(*bystander);
}

TEST_F(ServerTest, ThousandConnectionsAreAllAnswered) {
  constexpr int kClients = 1000;
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  // The test raises its own soft descriptor limit to the hard one, because it needs one descriptor
  // per client plus some spare.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GT(limit.rlim_cur, rlim_t(kClients + 100)) << "this test needs more descriptors";
  std::vector<std::unique_ptr<KmClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<KmClient>());
    ASSERT_TRUE(clients.back()->Connect("127.0.0.1", server_->port())) << i;
  }
  // All queries go out before any reply is read, so the server must hold the 1000 connections at
  // once.
  for (auto& c : clients) ASSERT_TRUE(c->Send(kTimeQuery, 0));
  int answered = 0;
  for (auto& c : clients) {
    auto reply = c->Receive();
    answered += reply && reply->head.nCmd == kTimeReply;
  }
  EXPECT_EQ(answered, kClients);
}

TEST(ServerLifecycle, StopClosesClientsAndLogsStartAndStop) {
  // A separate server is used, so stopping it leaves the suite's shared server running.
  ServerProcess server;
  ASSERT_TRUE(server.Start());
  KmClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  // Zero means the server exited by itself on SIGTERM; being killed by the signal would give 143.
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_TRUE(client.WaitClosed());
  std::string log = server.RunLog();
  EXPECT_NE(log.find("KMapService start"), std::string::npos) << log;
  EXPECT_NE(log.find("KMapService stop"), std::string::npos) << log;
}

TEST(ServerLifecycle, TakenPortFailsWithOneLine) {
  ServerProcess first, second;
  ASSERT_TRUE(first.Start());
  auto begin = std::chrono::steady_clock::now();
  // RunToExit blocks until the second server gives up on the taken port. The test expects exit
  // code 1 and one line on stderr.
  EXPECT_EQ(second.RunToExit(first.port()), 1);
  // The bind is retried for about half a second, then the start gives up.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
  EXPECT_NE(second.Stderr().find("KMapService run: cannot listen on port"), std::string::npos)
      << second.Stderr();
}

// 127.0.0.2 is a loopback address too, reached only by a server that
// listens on every address: bound to 127.0.0.1, the server refuses it.
TEST(ServerLifecycle, ListenAddressServesThatAddressOnly) {
  ServerProcess everywhere, loopback;
  ASSERT_TRUE(everywhere.Start()) << everywhere.Stderr();
  EXPECT_TRUE(Reaches("127.0.0.2", everywhere.port())) << "the default listens on every address";
  loopback.AddSettings("\"ListenAddress\": \"127.0.0.1\"");
  ASSERT_TRUE(loopback.Start()) << loopback.Stderr();
  KmClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", loopback.port()));
  ASSERT_TRUE(client.Send(kTimeQuery, 7));
  auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->head.nCmd, kTimeReply);
  EXPECT_FALSE(Reaches("127.0.0.2", loopback.port()));
  const std::string other = NonLoopbackAddress();
  // On a machine with no other IPv4 address, this check is skipped.
  if (!other.empty()) EXPECT_FALSE(Reaches(other, loopback.port())) << other;
}

TEST(ServerLifecycle, AListenAddressNotOnThisMachineFailsWithOneLine) {
  ServerProcess server;
  server.AddSettings("\"ListenAddress\": \"192.0.2.1\"");  // a documentation address
  // A port is passed explicitly so that port() is set and can be used in the expected message.
  EXPECT_EQ(server.RunToExit(ServerProcess::FreePort()), 1);
  EXPECT_NE(server.Stderr().find("KMapService run: cannot listen on port " + std::to_string(server.port()) +
                                 ": ListenAddress 192.0.2.1 is not on this machine"),
            std::string::npos)
      << server.Stderr();
}

}  // namespace
