// Two real server processes with different ClusterNodeId on one MariaDB and
// one private Redis: take-over, messages, presence, live positions and
// settings cross from one node to the other, and a killed node's users go
// offline within the TTL.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "client/messages.h"
#include "cluster/presence_directory.h"
#include "db_server_helpers.h"
#include "presence_tally.h"
#include "protocol/server_state.h"
#include "redis_server.h"
#include "session_client.h"
#include "test_database.h"

namespace {

using namespace std::chrono_literals;

// The machine code every test account is created with and every user login presents.
constexpr uint64_t kPc = 0x0404040404040404ull;
// A short presence TTL given to both nodes so that expiry can be watched within seconds.
constexpr int kTtlSeconds = 3;

class ClusterNodesTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(redis_.Start(&error)) << error;
    // Account ids are spread by process id, e.g. pid 12345 gives 700000 + 2345 * 10 = 723450, so
    // concurrent runs on one database are unlikely to collide; each process has ten ids and the
    // tests use four.
    base_ = 700000 + (getpid() % 5000) * 10;
    for (int n = 0; n < 2; ++n) {
      // Both nodes share the database and the Redis but get their own ClusterNodeId, 1 or 2, which
      // the tests read back from directory entries.
      nodes_[n].AddSettings(DatabaseSettingsJson(config_) + ", \"ClusterNodeId\": " + std::to_string(n + 1) +
                            ", \"RedisAddress\": \"" + redis_.address() +
                            "\", \"ClusterPresenceTtlSeconds\": " + std::to_string(kTtlSeconds));
      ASSERT_TRUE(nodes_[n].Start()) << nodes_[n].Stderr();
      // Connected: the schema is in place before the accounts go in.
      KmClient console;
      // A console login and a wait for status 2 confirm the node is connected before the next one
      // starts and before accounts are added.
      LogInConsole(console, n + 1);
      ASSERT_TRUE(WaitForStatus(console, 2)) << nodes_[n].RunLog();
    }
    // Four accounts, Id(0) to Id(3), are shared by the tests, all with kPc.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(AddUserAccount(db_, Id(i), Name(i), kPc)) << db_.Error();
  }
  void TearDown() override {
    // Only the four user rows are deleted here.
    for (int i = 0; i < 4; ++i) db_.Query("delete from user where id=" + std::to_string(Id(i)));
  }
  int64_t Id(int i) const { return base_ + i; }
  std::string Name(int i) const { return "cluster" + std::to_string(Id(i)); }
  // Nodes are numbered from 1, so Port(1) is nodes_[0]'s port.
  uint16_t Port(int node) const { return nodes_[node - 1].port(); }
  // As a client of version 300, which takes messages pushed to it.
  void LogInUser(KmClient& client, int node, int i) {
    ASSERT_TRUE(client.Connect("127.0.0.1", Port(node)));
    LoginRequest request;
    request.name = Name(i);
    request.password = "pw";
    request.prove_digest = false;
    request.machine_code = kPc;
    request.pc_flag = 1;
    request.desc1 = 300;
    request.user_id = Id(i);
    // Result 1 is a successful user login; the server-state packet that follows is consumed so
    // later ReceiveCmd calls see only the commands under test.
    ASSERT_EQ(LogIn(client, request).result, 1);
    ASSERT_TRUE(client.ReceiveCmd(CMD_SERVER_STATE));
  }
  void LogInConsole(KmClient& console, int node) {
    ASSERT_TRUE(console.Connect("127.0.0.1", Port(node)));
    // An administrator login reports 112 rather than 1.
    ASSERT_EQ(LogIn(console, Admin()).result, 112);
  }
  std::optional<PresenceDirectory::Entry> Entry(int64_t user) {
    // A new Redis connection per call reads the directory directly, without going through either
    // node; a missing key or a non-string reply gives nullopt.
    RedisClient client(RedisEndpoint{"127.0.0.1", redis_.port()}, 1000ms);
    auto reply = client.Command({"GET", PresenceDirectory::Key(user)});
    if (reply.kind != RedisClient::Reply::Kind::kString) return std::nullopt;
    return PresenceDirectory::ParseValue(reply.text);
  }

  RedisServer redis_;
  int64_t base_ = 0;
  ServerProcess nodes_[2];
};

TEST_F(ClusterNodesTest, ALoginOnOneNodeTakesOverTheSessionOnTheOther) {
  KmClient console, first, second;
  LogInConsole(console, 1);
  auto tally = std::make_unique<PresenceTally>(&console);
  LogInUser(first, 1, 0);
  // value_or with a default Entry turns a missing entry into a failed comparison instead of an
  // exception.
  ASSERT_EQ(Entry(Id(0)).value_or(PresenceDirectory::Entry{}).node, 1);
  LogInUser(second, 2, 0);
  // The login on node 2 must reach the node 1 session across the cluster as 704.
  EXPECT_TRUE(first.ReceiveCmd(CMD_LOGGED_IN_ELSEWHERE, 3000)) << "the session on node 1 hears 704";
  EXPECT_EQ(Entry(Id(0)).value_or(PresenceDirectory::Entry{}).node, 2);
  EXPECT_FALSE(second.ReceiveCmd(CMD_LOGGED_IN_ELSEWHERE, 300)) << "the newer session keeps its login";
  // The replaced session ending leaves the newer entry alone, and the user
  // is not announced offline: it is still online on node 2.
  first.Close();
  EXPECT_TRUE(tally->WaitOnline(Id(0), 2, 3000));
  // The pause gives a wrong deletion or offline notice from the closed session time to show up
  // before the checks.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Entry(Id(0)).value_or(PresenceDirectory::Entry{}).node, 2);
  EXPECT_EQ(tally->Offline(Id(0)), 0);
  second.Close();
  EXPECT_TRUE(tally->WaitOffline(Id(0), 1, 3000)) << "the last session's end takes the user offline";
  // Once the last session ends, the user's key is gone from Redis.
  EXPECT_FALSE(Entry(Id(0)));
}

// A login storm of one user spread over both nodes leaves exactly one
// session logged in, and the directory names that session's node.
TEST_F(ClusterNodesTest, ALoginStormOverBothNodesLeavesExactlyOneSession) {
  // Twelve clients, alternating between the nodes by index, race for one user in each of three
  // rounds.
  constexpr int kClients = 12;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<KmClient> clients(kClients);
    std::vector<std::thread> threads;
    std::atomic<int> logged_in{0};
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        if (!clients[i].Connect("127.0.0.1", Port(i % 2 + 1))) return;
        LoginRequest request;
        request.name = Name(0);
        request.password = "pw";
        request.prove_digest = false;
        request.machine_code = kPc;
        request.pc_flag = 1;
        request.user_id = Id(0);
        // Every login is expected to succeed; take-overs show afterwards as 704, not as refused
        // logins.
        if (LogIn(clients[i], request).result == 1) ++logged_in;
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(logged_in.load(), kClients);
    std::vector<int> keepers;
    for (int i = 0; i < kClients; ++i)
      if (!clients[i].ReceiveCmd(CMD_LOGGED_IN_ELSEWHERE, i == 0 ? 2000 : 200)) keepers.push_back(i);
    ASSERT_EQ(keepers.size(), 1u) << "exactly one session keeps the login";
    // Client i connected to node i % 2 + 1, so the keeper's node is derived the same way.
    EXPECT_EQ(Entry(Id(0)).value_or(PresenceDirectory::Entry{}).node, keepers[0] % 2 + 1);
    for (auto& c : clients) c.Close();
    // Polls up to 30 times at 100 ms, about three seconds, for the entry to disappear.
    for (int i = 0; i < 30 && Entry(Id(0)); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(Entry(Id(0))) << "the keeper's end removes the entry";
  }
}

TEST_F(ClusterNodesTest, AMessageSentOnOneNodeReachesItsRecipientOnTheOther) {
  KmClient bob, alice;
  LogInUser(bob, 1, 1);
  LogInUser(alice, 2, 2);
  FndMsgRequest request;
  request.recipient = Id(1);
  request.text = "across the nodes";
  request.client_key = 17;
  std::vector<uint8_t> body = MakeSendFndMsg(request);
  // Alice on node 2 sends to Bob on node 1: her own reply comes first, then Bob's push must arrive
  // within 3 seconds.
  ASSERT_TRUE(alice.Send(CMD_SEND_FND_MSG, 0, body.data(), body.size()));
  ASSERT_TRUE(alice.ReceiveCmd(CMD_SEND_FND_MSG_REPLY));
  auto pushed = bob.ReceiveCmd(CMD_SRV_MSG, 3000);
  ASSERT_TRUE(pushed) << "the recipient on node 1 gets 24 at once";
  std::optional<MessageRecord> record = ParseMessageRecord(pushed->body);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->text, "across the nodes");
}

// A console's relay by user id (161) reaches users on both nodes.
TEST_F(ClusterNodesTest, ARelayByUserIdReachesUsersOnEveryNode) {
  KmClient far_user, near_user, console;
  LogInUser(far_user, 1, 1);
  LogInUser(near_user, 2, 2);
  LogInConsole(console, 2);
  const int64_t ids[] = {Id(1), Id(2)};
  // The body is only the two 64-bit ids, one user on each node.
  ASSERT_TRUE(console.Send(CMD_ADMIN_NOTICE, 0, ids, sizeof ids));
  EXPECT_TRUE(far_user.ReceiveCmd(CMD_USER_NOTICE, 3000)) << "the user on node 1";
  EXPECT_TRUE(near_user.ReceiveCmd(CMD_USER_NOTICE, 3000)) << "the user on node 2";
}

TEST_F(ClusterNodesTest, PresenceAndLivePositionsReachAConsoleOnTheOtherNode) {
  const std::string id = std::to_string(Id(3));
  // Id(3) gets a user_sta_set row before it logs in, so the login picks up its position rules;
  // this row and any stored positions are deleted at the end.
  ASSERT_TRUE(db_.Query("insert into user_sta_set values (" + id + ",9,30,3650,1,5,0,0,0,0)")) << db_.Error();
  KmClient presence_console, position_console;
  LogInConsole(presence_console, 2);
  LogInConsole(position_console, 2);
  auto tally = std::make_unique<PresenceTally>(&presence_console);
  KmClient user;
  LogInUser(user, 1, 3);
  EXPECT_TRUE(tally->WaitOnline(Id(3), 1, 3000)) << "the console on node 2 hears the login on node 1";
  std::vector<uint8_t> report = MakePositionReport(30.25, 114.5, 12, 3, uint32_t(time(nullptr)), true);
  ASSERT_TRUE(user.Send(CMD_COMP_SEND_STA, 0, report.data(), report.size()));
  auto live = position_console.ReceiveCmd(CMD_COMP_SEND_STA, 3000);
  ASSERT_TRUE(live) << "the live position reaches the console on node 2";
  int64_t who;
  // The forwarded position's body starts with the reporting user's 64-bit id.
  std::memcpy(&who, live->body.data(), 8);
  EXPECT_EQ(who, Id(3));
  user.Close();
  EXPECT_TRUE(tally->WaitOffline(Id(3), 1, 3000));
  db_.Query("delete from user_sta_set where id=" + id);
  db_.Query("delete from user_sta where id=" + id);
}

TEST_F(ClusterNodesTest, ASettingsChangeThroughOneNodeIsSeenByANewLoginOnTheOther) {
  KmClient writer;
  LogInConsole(writer, 1);
  ASSERT_TRUE(writer.Send(CMD_ADMIN_GET_SETTINGS, 0));
  auto reply = writer.ReceiveCmd(CMD_ADMIN_GET_SETTINGS_REPLY);
  ASSERT_TRUE(reply && reply->body.size() >= sizeof(tagServerState));
  tagServerState block;
  std::memcpy(&block, reply->body.data(), sizeof block);
  // Only szLoginInfo changes; the rest of the block is written back as it was read.
  std::snprintf(block.szLoginInfo, sizeof block.szLoginInfo, "welcome to node %d", 1);
  ASSERT_TRUE(writer.Send(CMD_ADMIN_SET_LOGIN_MAP, 0, &block, sizeof block));
  ASSERT_TRUE(writer.ReceiveCmd(ReplyCode(CMD_ADMIN_SET_LOGIN_MAP)));
  std::string seen;
  // Fresh console logins on node 2 are retried up to 30 times at 100 ms until the change made
  // through node 1 is seen.
  for (int i = 0; i < 30 && seen != "welcome to node 1"; ++i) {
    KmClient reader;
    LogInConsole(reader, 2);
    ASSERT_TRUE(reader.Send(CMD_ADMIN_GET_SETTINGS, 0));
    auto state = reader.ReceiveCmd(CMD_ADMIN_GET_SETTINGS_REPLY);
    ASSERT_TRUE(state && state->body.size() >= sizeof(tagServerState));
    tagServerState other;
    std::memcpy(&other, state->body.data(), sizeof other);
    // strnlen bounds the read in case the text fills its array without a terminator.
    seen.assign(other.szLoginInfo, strnlen(other.szLoginInfo, sizeof other.szLoginInfo));
    if (seen != "welcome to node 1") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(seen, "welcome to node 1");
}

TEST_F(ClusterNodesTest, AKilledNodesUsersExpireWithinTheTtl) {
  KmClient user, survivor;
  LogInUser(user, 1, 0);
  LogInUser(survivor, 2, 1);
  ASSERT_TRUE(Entry(Id(0)));
  // Past a refresh or two, the entry is still there while the node lives.
  std::this_thread::sleep_for(std::chrono::seconds(kTtlSeconds + 1));
  ASSERT_TRUE(Entry(Id(0))) << "the living node refreshes its entries";
  kill(nodes_[0].pid(), SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  // Polls until the entry vanishes or kTtlSeconds + 2 pass, then requires it gone within
  // kTtlSeconds + 1, i.e. 4 s for the 3 s TTL.
  while (Entry(Id(0)) && std::chrono::steady_clock::now() - killed < std::chrono::seconds(kTtlSeconds + 2))
    std::this_thread::sleep_for(100ms);
  const auto gone_after = std::chrono::steady_clock::now() - killed;
  EXPECT_FALSE(Entry(Id(0)));
  EXPECT_LE(gone_after, std::chrono::seconds(kTtlSeconds + 1));
  // Node 2 still refreshes its own entries, so Id(1) stays.
  EXPECT_TRUE(Entry(Id(1))) << "the other node's users stay online";
}

TEST_F(ClusterNodesTest, TheProgramUpgradeIsRefusedOnAClusterNode) {
  KmClient console;
  LogInConsole(console, 1);
  // An 80-byte piece: a zeroed 16-byte head followed by 64 bytes of 0x5a.
  std::vector<uint8_t> piece(16 + 64, 0x5a);
  std::memset(piece.data(), 0, 16);
  ASSERT_TRUE(console.Send(CMD_ADMIN_UPLOAD_PROGRAM, 0, piece.data(), piece.size()));
  // Neither the upload nor the install gets a reply within 500 ms, and the refusal must appear in
  // node 1's run log.
  EXPECT_FALSE(console.ReceiveCmd(ReplyCode(CMD_ADMIN_UPLOAD_PROGRAM), 500)) << "no piece is taken";
  ASSERT_TRUE(console.Send(CMD_ADMIN_INSTALL_PROGRAM, 1, piece.data(), 4));
  EXPECT_FALSE(console.ReceiveCmd(ReplyCode(CMD_ADMIN_INSTALL_PROGRAM), 500));
  EXPECT_NE(nodes_[0].RunLog().find("Upgrading service fail, this node is part of a cluster"),
            std::string::npos)
      << nodes_[0].RunLog();
}

TEST(ClusterStartTest, AStartWithoutItsRedisFailsNamingRedisAddress) {
  ServerProcess node;
  // The node is pointed at an address with no Redis behind it, so start-up has to fail and name
  // that address.
  node.AddSettings("\"ClusterNodeId\": 1, \"RedisAddress\": \"127.0.0.1:1\"");
  // RunToExit yields the process's exit status, which must be non-zero.
  EXPECT_NE(node.RunToExit(ServerProcess::FreePort()), 0);
  EXPECT_NE(node.Stderr().find("RedisAddress 127.0.0.1:1"), std::string::npos) << node.Stderr();
}

}  // namespace
