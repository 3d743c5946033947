// Every way a user session ends runs the same end: the user count goes
// down, the logged-in entry goes and a console hears the user go offline.
// The engine runs in this process with the session class and a database
// side that grants every user login, so the registry can be read directly.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "config/settings_codec.h"
#include "foundation/run_log.h"
#include "net/engine.h"
#include "presence_tally.h"
#include "session/locked_session.h"
#include "session/session.h"
#include "session/session_context.h"
#include "session_client.h"
#include "tests/foundation/wait_until.h"

namespace {

using std::chrono::milliseconds;

// Grants every user login on a thread of its own, as the database threads
// answer: the requester's slot is locked again and the grant handed over
// only while the session still waits for it.
class GrantingDbQueue : public DbQueue {
 public:
  explicit GrantingDbQueue(Engine* engine) : engine_(engine), thread_([this] { Run(); }) {}
  ~GrantingDbQueue() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  bool Submit(DbRequest request) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(std::move(request));
    }
    ready_.notify_all();
    return true;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      ready_.wait(hold, [this] { return stop_ || !requests_.empty(); });
      if (stop_) return;
      DbRequest request = std::move(requests_.front());
      requests_.pop_front();
      hold.unlock();
      Answer(request);
      hold.lock();
    }
  }
  void Answer(const DbRequest& request) {
    LockedSession session = LockedSession::Waiting(engine_, request.sock, request.token);
    if (!session) return;
    DbReply reply;
    if (request.cmd == CMD_LOGIN) {
      const int64_t id = ReadLogin(request.data(), size_t(request.length())).nUserId;
      reply.login = UserLoginGrant{id, id, "user"};
      reply.Add(CMD_LOGIN_REPLY, kFlagEnciphered, 1);
    }
    session->FinishDbRequest(reply);
  }

  Engine* engine_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<DbRequest> requests_;
  bool stop_ = false;
  std::thread thread_;
};

class SessionEndTest : public ::testing::Test {
 protected:
  // A 2-second idle limit stands in for the 200 seconds of the server: short
  // for the reaper's case, long enough for the others on a loaded machine.
  SessionEndTest()
      : log_(RunLogSettings{(std::filesystem::temp_directory_path() / "kmap_session_end_test.log").string(),
                            1}),
        engine_([this] { return new Session(&context_); }, 2),
        context_(&engine_, &log_, nullptr),
        db_(&engine_) {}

  void SetUp() override {
    MapServiceSettings map{};
    DatabaseSettings db{};
    db.user_service_on = db.user_logins_allowed = 1;
    context_.SetServiceSettings(map, db, nullptr, 0);
    context_.db_status = kDbStatusConnected;
    context_.SetDbQueue(&db_);
    LoginSettings login{};
    std::strcpy(login.admin_pwd, DigestPassword(kTestAdminPassword).c_str());
    context_.SetLoginSettings(login);
    port_ = ServerProcess::FreePort();
    ASSERT_TRUE(engine_.Start(port_));
    ASSERT_TRUE(console_.Connect("127.0.0.1", port_));
    ASSERT_EQ(LogIn(console_, Admin()).result, 112);
    tally_ = std::make_unique<PresenceTally>(&console_, 200);
  }
  void TearDown() override {
    tally_.reset();
    engine_.Stop();
    std::filesystem::remove(log_.path());
  }

  // A user session logged in as `id`, announced to the console.
  void LogInUser(KmClient& client, int64_t id) {
    ASSERT_TRUE(client.Connect("127.0.0.1", port_));
    LoginRequest request;
    request.name = "user" + std::to_string(id);
    request.user_id = id;
    ASSERT_EQ(LogIn(client, request).result, 1);
    ASSERT_TRUE(tally_->WaitOnline(id, 1, 3000));
    EXPECT_EQ(UserSessions(), 1);
  }

  // The user sessions the state block counts.
  int32_t UserSessions() { return context_.State().nUserCount; }

  RunLog log_;
  Engine engine_;
  SessionContext context_;
  GrantingDbQueue db_;
  uint16_t port_ = 0;
  KmClient console_;
  std::unique_ptr<PresenceTally> tally_;
};

TEST_F(SessionEndTest, EveryEndingIsCountedAndAnnouncedOnce) {
  const struct {
    const char* what;
    std::function<void(KmClient&)> end;
  } cases[] = {
      {"the peer closes", [](KmClient& c) { c.Close(); }},
      {"the peer resets",
       [](KmClient& c) {
         linger hard{1, 0};
         setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         c.Close();
       }},
      {"an invalid packet",
       [](KmClient& c) {
         std::vector<uint8_t> packet = c.Encode(CMD_GET_TIME, 0, nullptr, 0);
         packet.back() ^= 0xFF;  // the digest no longer matches
         ASSERT_TRUE(c.SendRaw(packet.data(), packet.size()));
         EXPECT_TRUE(c.WaitClosed(3000));
       }},
      {"a handler fails (login record too short)",
       [](KmClient& c) {
         std::vector<uint8_t> body(71, 0);
         ASSERT_TRUE(c.Send(CMD_LOGIN, 0, body.data(), body.size()));
         EXPECT_TRUE(c.WaitClosed(3000));
       }},
      {"the idle reaper", [](KmClient& c) { EXPECT_TRUE(c.WaitClosed(5000)); }},
  };
  int64_t id = 7100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    KmClient user;
    LogInUser(user, id);
    c.end(user);
    EXPECT_TRUE(tally_->WaitOffline(id, 1, 4000));
    EXPECT_EQ(UserSessions(), 0);
    EXPECT_FALSE(context_.registry().FindUser(id));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(tally_->Offline(id), 1);
  }
}

TEST_F(SessionEndTest, ServerStopEndsEverySession) {
  KmClient user;
  LogInUser(user, 7200);
  engine_.Stop();
  tagServerState state = context_.State();
  EXPECT_EQ(state.nUserCount, 0);
  EXPECT_EQ(state.nAdminCount, 0);
  EXPECT_FALSE(context_.registry().FindUser(7200));
}

// A newer login of the same user takes the entry over: the older session
// alone is told (704) and keeps its connection; its end announces nothing,
// the newer one's end takes the user offline.
TEST_F(SessionEndTest, TakeOverTellsTheReplacedSessionOnly) {
  KmClient older, newer;
  LogInUser(older, 7300);
  ASSERT_TRUE(newer.Connect("127.0.0.1", port_));
  LoginRequest request;
  request.name = "user7300";
  request.user_id = 7300;
  ASSERT_EQ(LogIn(newer, request).result, 1);
  EXPECT_TRUE(older.ReceiveCmd(CMD_LOGGED_IN_ELSEWHERE, 3000));
  EXPECT_FALSE(newer.ReceiveCmd(CMD_LOGGED_IN_ELSEWHERE, 200));
  EXPECT_EQ(UserSessions(), 2);
  older.Close();
  EXPECT_TRUE(WaitUntil([&] { return UserSessions() == 1; }, milliseconds(1000)));
  EXPECT_TRUE(context_.registry().FindUser(7300));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(tally_->Offline(7300), 0);
  newer.Close();
  EXPECT_TRUE(tally_->WaitOffline(7300, 1, 3000));
  EXPECT_EQ(tally_->Online(7300), 2);
}

}  // namespace
