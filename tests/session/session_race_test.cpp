// Who is logged in, under load, against a real server process and the
// private MariaDB instance: many logins of one user at once, users coming
// and going with abrupt closes and resets, logins closed as they are sent.
// A console tallies the presence notices (732); the state block's session
// counts and the /metrics page must match the sessions open once the load
// has settled.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db_server_helpers.h"
#include "metrics_client.h"
#include "presence_tally.h"
#include "session_client.h"
#include "test_database.h"
#include "tests/foundation/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint64_t kPc = 0x0303030303030303ull;

// How a client leaves.
enum class Leave {
  kClose,  // close(): a FIN, or a reset when replies wait unread
  kReset,  // SO_LINGER 0: a reset at once
};

void Abandon(KmClient& client, Leave how) {
  if (how == Leave::kReset) {
    linger hard{1, 0};
    setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  client.Close();
}

class SessionRaceTest : public DatabaseTest {
 protected:
  static constexpr int kAccounts = 200;

  void SetUp() override {
    DatabaseTest::SetUp();
    base_ = 600000 + (getpid() % 5000) * kAccounts;  // ids of this test process only
    std::string rows;
    const std::string device = SettingsTextCodec().Encode(&kPc, 8);
    for (int i = 0; i < kAccounts; ++i)
      rows += std::string(i ? "," : "") + "(" + std::to_string(base_ + i) + ",0,'race" +
              std::to_string(base_ + i) + "','pw','',0,0,0,0,0,'" + device + "')";
    DeleteAccounts();
    ASSERT_TRUE(
        db_.Query("insert into user (id,groupid,name,passwd,tel,secflag,authflag,staflag,ctime,unitcnt,"
                  "loginlimit) values " +
                  rows))
        << db_.Error();
    metrics_port_ = ServerProcess::FreePort();
    server_.AddSettings(DatabaseSettingsJson(config_) +
                        ", \"MetricsPort\": " + std::to_string(metrics_port_));
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    ASSERT_TRUE(state_console_.Connect("127.0.0.1", server_.port()));
    ASSERT_EQ(LogIn(state_console_, Admin()).result, 112);
    ASSERT_TRUE(WaitForStatus(state_console_, 2)) << server_.RunLog();
    ASSERT_TRUE(console_.Connect("127.0.0.1", server_.port()));
    ASSERT_EQ(LogIn(console_, Admin()).result, 112);
    tally_ = std::make_unique<PresenceTally>(&console_);
  }
  void TearDown() override {
    tally_.reset();
    DeleteAccounts();
  }
  void DeleteAccounts() {
    db_.Query("delete from user where id between " + std::to_string(base_) + " and " +
              std::to_string(base_ + kAccounts - 1));
  }

  LoginRequest User(int64_t id) const {
    LoginRequest request;
    request.name = "race" + std::to_string(id);
    request.password = "pw";
    request.prove_digest = false;
    request.machine_code = kPc;
    request.pc_flag = 1;
    request.user_id = id;
    return request;
  }

  tagServerState State() {
    tagServerState state{};
    EXPECT_TRUE(state_console_.Send(CMD_ADMIN_GET_SETTINGS, 0));
    auto reply = state_console_.ReceiveCmd(CMD_ADMIN_GET_SETTINGS_REPLY);
    EXPECT_TRUE(reply && reply->body.size() >= sizeof state);
    if (reply && reply->body.size() >= sizeof state) std::memcpy(&state, reply->body.data(), sizeof state);
    return state;
  }

  // Waits until the load has settled, then checks that the state block and
  // /metrics count exactly the sessions open: the two consoles and `users`
  // user sessions.
  void ExpectSessionsOpen(int users) {
    tagServerState state = State();
    std::string page = FetchMetrics(metrics_port_);
    // Settled: the server holds exactly the connections the test has open.
    WaitUntil(
        [&] {
          if (state.nUserCount == users && Sample(page, "kmap_connections") == 2 + users) return true;
          state = State();
          page = FetchMetrics(metrics_port_);
          return false;
        },
        milliseconds(5000), milliseconds(20));
    EXPECT_EQ(state.nUserCount, users);
    EXPECT_EQ(state.nAdminCount, 2);
    EXPECT_EQ(state.nAnonymousCount, 0);
    EXPECT_EQ(Sample(page, "kmap_sessions{kind=\"user\"}"), users) << page;
    EXPECT_EQ(Sample(page, "kmap_sessions{kind=\"administrator\"}"), 2);
    EXPECT_EQ(Sample(page, "kmap_sessions{kind=\"anonymous\"}"), 0);
    EXPECT_EQ(Sample(page, "kmap_connections"), 2 + users);
  }

  int base_ = 0;
  uint16_t metrics_port_ = 0;
  ServerProcess server_;
  KmClient state_console_;  // reads the state block
  KmClient console_;        // its presence notices are tallied
  std::unique_ptr<PresenceTally> tally_;
};

// 20 connections log in as one user at the same moment: every login
// succeeds, the newest keeps the user and each of the others is told with
// 704; only the keeper's end takes the user offline.
TEST_F(SessionRaceTest, LoginStormOfOneUserLeavesOneLogin) {
  constexpr int kLogins = 20;
  const int64_t id = base_;
  std::vector<KmClient> clients(kLogins);
  std::vector<std::vector<uint8_t>> bodies;
  for (KmClient& client : clients) {
    ASSERT_TRUE(client.Connect("127.0.0.1", server_.port()));
    bodies.push_back(MakeLoginBody(User(id), client.Key()));
  }
  std::vector<int32_t> results(kLogins, 0);
  std::vector<std::atomic<bool>> told(kLogins);
  std::atomic<int> told_count{0};
  std::atomic<bool> stop{false};
  std::latch start(kLogins);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogins; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (!clients[i].Send(CMD_LOGIN, 0, bodies[i].data(), bodies[i].size())) return;
      auto reply = clients[i].ReceiveCmd(CMD_LOGIN_REPLY);
      results[i] = reply ? reply->head.nParam : -999;
      while (!stop) {
        if (clients[i].ReceiveCmd(CMD_LOGGED_IN_ELSEWHERE, 20)) {
          told[i] = true;
          ++told_count;
          return;
        }
        if (clients[i].LastStatus() != KmClient::Status::kTimeout) return;
      }
    });
  }
  // All but one are told; a second keeper would show within the grace time.
  WaitUntil([&] { return told_count >= kLogins - 1; }, milliseconds(5000));
  std::this_thread::sleep_for(milliseconds(300));
  stop = true;
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(results, std::vector<int32_t>(kLogins, 1));
  EXPECT_EQ(told_count.load(), kLogins - 1) << "sessions that kept the login: " << kLogins - told_count;
  ExpectSessionsOpen(kLogins);  // taken over, the others stay connected as user sessions

  for (int i = 0; i < kLogins; ++i) Abandon(clients[i], i % 2 ? Leave::kReset : Leave::kClose);
  ExpectSessionsOpen(0);
  EXPECT_TRUE(tally_->WaitOffline(id, 1, 3000));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(tally_->Online(id), kLogins);
  EXPECT_EQ(tally_->Offline(id), 1) << "only the keeper's end takes the user offline";
}

// Users log in, make a request and leave in one of three ways, four times
// each: after reading the reply; with a reset before it comes; with a close
// before it comes (the reply then meets a peer that has gone). Each leaving
// is announced before the user logs in again.
TEST_F(SessionRaceTest, ChurnOfUsersAnnouncesEveryLeaving) {
  constexpr int kUsers = 30, kCycles = 4, kWaitMs = 5000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int u = 0; u < kUsers; ++u) {
    threads.emplace_back([&, u] {
      const int64_t id = base_ + u;
      for (int cycle = 0; cycle < kCycles && failures == 0; ++cycle) {
        KmClient client;
        LoginOutcome login;
        if (client.Connect("127.0.0.1", server_.port())) login = LogIn(client, User(id));
        if (login.result != 1 || !client.Send(CMD_USER_LIST, 0)) {
          ++failures;
          ADD_FAILURE() << "user " << u << " cycle " << cycle << ": login " << login.result;
          return;
        }
        switch ((u + cycle) % 3) {
          case 0:
            client.ReceiveCmd(CMD_USER_LIST_REPLY);
            Abandon(client, Leave::kClose);
            break;
          case 1:
            Abandon(client, Leave::kReset);
            break;
          case 2:
            Abandon(client, Leave::kClose);
            break;
        }
        if (!tally_->WaitOffline(id, cycle + 1, kWaitMs)) {
          ++failures;
          ADD_FAILURE() << "user " << u << " cycle " << cycle << ": no offline notice";
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  ExpectSessionsOpen(0);
  std::this_thread::sleep_for(milliseconds(100));
  for (int u = 0; u < kUsers; ++u) {
    EXPECT_EQ(tally_->Online(base_ + u), kCycles) << "user " << u;
    EXPECT_EQ(tally_->Offline(base_ + u), kCycles) << "user " << u;
  }
}

// Logins sent and the connection closed (or reset) at once, many users at
// the same moment: whatever the server got to see, every user it announced
// online is announced offline, and no session is left counted.
TEST_F(SessionRaceTest, LoginsClosedAsTheyAreSent) {
  constexpr int kUsers = kAccounts;
  std::vector<KmClient> clients(kUsers);
  std::vector<std::vector<uint8_t>> bodies;
  for (int u = 0; u < kUsers; ++u) {
    ASSERT_TRUE(clients[u].Connect("127.0.0.1", server_.port()));
    bodies.push_back(MakeLoginBody(User(base_ + u), clients[u].Key()));
  }
  for (int u = 0; u < kUsers; ++u) {
    ASSERT_TRUE(clients[u].Send(CMD_LOGIN, 0, bodies[u].data(), bodies[u].size()));
    Abandon(clients[u], u % 2 ? Leave::kReset : Leave::kClose);
  }
  ExpectSessionsOpen(0);
  EXPECT_TRUE(tally_->WaitBalanced(base_, kUsers, 5000));
  int announced = 0;
  for (int u = 0; u < kUsers; ++u) {
    EXPECT_EQ(tally_->Offline(base_ + u), tally_->Online(base_ + u)) << "user " << u;
    EXPECT_LE(tally_->Online(base_ + u), 1) << "user " << u;
    announced += tally_->Online(base_ + u);
  }
  std::printf("[          ] %d of %d logins were announced online before their close\n", announced, kUsers);
}

}  // namespace
