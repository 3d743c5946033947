// Presence notices when a user session ends, driven without engine threads:
// sessions on socket pairs, packets handed to DealCmd directly.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/run_log.h"
#include "net/engine.h"
#include "net/packet.h"
#include "protocol/command_codes.h"
#include "protocol/login_record.h"
#include "session/session.h"
#include "session/session_context.h"

namespace {

constexpr const char* kAdminDigest = "0123456789ABCDEF";

// Takes every request, as a connected database side does.
struct AcceptingDbQueue : DbQueue {
  bool Submit(DbRequest) override { return true; }
};

class PresenceTest : public ::testing::Test {
 protected:
  PresenceTest()
      : log_(RunLogSettings{(std::filesystem::temp_directory_path() / "kmap_presence_test.log").string(), 1}),
        engine_([] { return nullptr; }),
        context_(&engine_, &log_, nullptr) {}

  void SetUp() override {
    ASSERT_TRUE(engine_.Prepare());
    MapServiceSettings map{};
    map.anonymous_on = 1;
    DatabaseSettings db{};
    db.user_service_on = db.user_logins_allowed = 1;
    context_.SetServiceSettings(map, db, nullptr, 0);
    context_.db_status = kDbStatusConnected;  // user logins are handed over
    context_.SetDbQueue(&db_queue_);
    LoginSettings login{};
    std::strcpy(login.admin_pwd, kAdminDigest);
    context_.SetLoginSettings(login);
  }
  void TearDown() override {
    for (int fd : peers_) close(fd);
    for (Session* s : sessions_) {
      if (!s) continue;
      int sock = s->Socket();
      engine_.LockSlot(sock);
      s->Close();  // frees the session and closes its socket
      engine_.UnlockSlot(sock);
    }
    std::filesystem::remove(log_.path());
  }

  // A session logged in as `kind` through a real login packet; users then
  // get their identity as the database side gives it.
  Session* AddSession(int kind, int64_t presence_id) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peers_.push_back(fds[1]);
    auto* session = new Session(&context_);
    session->Attach(&engine_, fds[0], 0x0100007F);
    engine_.LockSlot(fds[0]);
    engine_.SetSlot(fds[0], session);
    std::vector<uint8_t> login(80, 0);
    const char* name = kind == kLoginAdmin ? kAdminLoginName : kind == kLoginUser ? "user" : "";
    std::memcpy(&login[24], name, strlen(name));
    if (kind == kLoginAdmin)
      PasswordProof(name, kAdminDigest, session->Key(), &login[offsetof(tagLogin, proof)]);
    Deal(session, CMD_LOGIN, login);
    if (kind == kLoginUser) {
      DbReply granted;  // as the database side answers a login that succeeds
      granted.login = UserLoginGrant{presence_id, presence_id, "user"};
      session->FinishDbRequest(granted);
    }
    engine_.UnlockSlot(fds[0]);
    EXPECT_EQ(session->LoginKind(), kind);
    sessions_.push_back(session);
    received_.emplace_back();
    return session;
  }

  // Command 2 as the pipeline runs it: the handler asks for the close, and
  // Close ends the session.
  void EndSession(Session* session) {
    const int sock = session->Socket();
    engine_.LockSlot(sock);
    EXPECT_EQ(Deal(session, CMD_CONNECTION_CLOSED, {}), -2);
    session->Close();
    engine_.UnlockSlot(sock);
    Forget(session);
  }
  void Forget(Session* session) {
    for (size_t i = 0; i < sessions_.size(); ++i)
      if (sessions_[i] == session) sessions_[i] = nullptr;
  }

  static int Deal(Session* session, uint16_t cmd, const std::vector<uint8_t>& body) {
    Packet* skb = NewPacket(body.size());
    PacketHeader head{};
    head.nMsgLen = int32_t(body.size());
    head.nFlag = 1;
    head.nCmd = cmd;
    skb->SetHead(head);
    if (!body.empty()) std::memcpy(skb->Body(), body.data(), body.size());
    int result = session->DealCmd(skb);
    FreePacket(skb);
    return result;
  }

  // Presence notices sent to `session`: those its peer has received (a
  // reply is written at once when the socket takes it) and those queued.
  int Presences(const Session* session) {
    int n = 0;
    for (const Packet* skb = session->Replies().Head(); skb; skb = skb->next)
      n += skb->Head().nCmd == CMD_PRESENCE;
    for (size_t i = 0; i < sessions_.size(); ++i) {
      if (sessions_[i] != session) continue;
      std::vector<uint8_t>& wire = received_[i];
      uint8_t buf[4096];
      for (ssize_t got; (got = recv(peers_[i], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        wire.insert(wire.end(), buf, buf + got);
      for (size_t at = 0; at + 12 <= wire.size();) {
        PacketHeader head;
        std::memcpy(&head, wire.data() + at, 12);
        n += head.nCmd == CMD_PRESENCE;
        at += 12 + size_t(head.nMsgLen);
      }
    }
    return n;
  }

  RunLog log_;
  Engine engine_;
  SessionContext context_;
  AcceptingDbQueue db_queue_;
  std::vector<Session*> sessions_;
  std::vector<int> peers_;
  std::vector<std::vector<uint8_t>> received_;
};

TEST_F(PresenceTest, EndOfAUserSessionReachesAdministratorsAndUsersOnly) {
  Session* leaving = AddSession(kLoginUser, 42);
  Session* admin = AddSession(kLoginAdmin, 0);
  Session* other_user = AddSession(kLoginUser, 43);
  Session* anonymous = AddSession(kLoginAnonymous, 0);
  EXPECT_EQ(context_.registry().SessionCounts().users, 2);
  const int admin_before = Presences(admin), user_before = Presences(other_user);

  EndSession(leaving);

  EXPECT_EQ(Presences(admin) - admin_before, 1);
  EXPECT_EQ(Presences(other_user) - user_before, 1);
  EXPECT_EQ(Presences(anonymous), 0);
  SessionRegistry::Counts counts = context_.registry().SessionCounts();
  EXPECT_EQ(counts.users, 1);
  EXPECT_EQ(counts.anonymous, 1);
  EXPECT_EQ(counts.admins, 1);
  EXPECT_FALSE(context_.registry().FindUser(42));
}

TEST_F(PresenceTest, AdministratorLogoutSendsNoPresenceAndIsLogged) {
  Session* admin = AddSession(kLoginAdmin, 0);
  Session* user = AddSession(kLoginUser, 43);
  EndSession(admin);
  EXPECT_EQ(Presences(user), 0);
  EXPECT_EQ(context_.registry().SessionCounts().admins, 0);
  std::ifstream in(log_.path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Administrator logout,[id="), std::string::npos) << text;
}

TEST_F(PresenceTest, SecondLoginMovesTheCountInsteadOfAddingOne) {
  Session* session = AddSession(kLoginAnonymous, 0);
  std::vector<uint8_t> login(80, 0);
  engine_.LockSlot(session->Socket());
  Deal(session, CMD_LOGIN, login);
  engine_.UnlockSlot(session->Socket());
  EXPECT_EQ(context_.registry().SessionCounts().anonymous, 1);
}

}  // namespace

// The console's logins-per-second figure counts logins, not sessions: an
// ended session leaves the count as it was.
TEST(SessionRegistryTest, CountsEveryLoginOnce) {
  SessionRegistry registry;
  registry.SetKind(7, kLoginUser);
  registry.SetKind(8, kLoginAdmin);
  registry.ForgetSocket(7);
  registry.SetKind(9, kLoginAnonymous);
  EXPECT_EQ(registry.LoginsTotal(), 3u);
}
