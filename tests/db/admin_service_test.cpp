// The console's database commands through a real server with two full
// consoles, a read-only console and user sessions: account writes reach
// every console (without the password for the read-only one), relays reach
// users by id, the self-test answers while other commands go on, and the
// database settings write restarts the database threads.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "client/messages.h"
#include "db/sql_runner.h"
#include "db_server_helpers.h"
#include "protocol/user_records.h"
#include "session_client.h"

namespace {

// Two device codes. kPc is also the machine code UserLogin sends, so an account whose list holds
// kPc logs in from a listed device.
constexpr uint64_t kPc = 0x0101010101010101ull, kPhone = 0x0202020202020202ull;

// Starts a server process on the database, logs in two full consoles with password "a" and a
// read-only one with "r", and gives each test a range of user ids of its own.
class AdminServiceTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // Reserves ten ids per process id, base_ to base_ + 9: pid 12345 gives 423450, and all ranges
    // lie between 300000 and 799999. TearDown deletes exactly these rows.
    base_ = 300000 + (getpid() % 50000) * 10;
    // Console passwords are given as digests of "a" and "r"; AllowRealtimeCommand lets a console
    // relay the realtime command used below.
    server_.AddSettings(DatabaseSettingsJson(config_) + ", \"LoginPwd\": \"" + DigestPassword("a") +
                        "\", \"LoginReadonlyPwd\": \"" + DigestPassword("r") +
                        "\", \"AllowRealtimeCommand\": 1");
    setenv("KMAP_DB_SELF_TEST_MS", "300", 1);  // inherited by the server
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    // The variable is unset right after Start, so later tests in this process start without it.
    unsetenv("KMAP_DB_SELF_TEST_MS");
    for (auto [client, password] : {std::pair{&first_, "a"}, {&second_, "a"}, {&readonly_, "r"}}) {
      ASSERT_TRUE(client->Connect("127.0.0.1", server_.port()));
      ASSERT_EQ(LogIn(*client, Admin(password)).result, 112);
    }
    // Status 2 is what the settings test waits for again after restoring the host, and -1 after
    // pointing the host at a closed port.
    ASSERT_TRUE(WaitForStatus(first_, 2)) << server_.RunLog();
  }
  void TearDown() override {
    db_.Query("delete from user where id between " + std::to_string(base_) + " and " +
              std::to_string(base_ + 9));
  }

  // Builds the body of the save command: the record with id base_ and name adm<base_>, then each
  // device code as 8 bytes in host order. snprintf cuts and terminates a password too long for its
  // field.
  std::vector<uint8_t> UserWrite(const std::string& passwd, const std::vector<uint64_t>& devices) {
    tagUserRecord user{};
    user.id = base_;
    std::snprintf(user.name, sizeof user.name, "adm%d", base_);
    std::snprintf(user.passwd, sizeof user.passwd, "%s", passwd.c_str());
    std::vector<uint8_t> body(sizeof user);
    std::memcpy(body.data(), &user, sizeof user);
    for (uint64_t code : devices)
      body.insert(body.end(), reinterpret_cast<uint8_t*>(&code), reinterpret_cast<uint8_t*>(&code) + 8);
    return body;
  }
  // Logs in as the account UserWrite saves, with the same name and id, the password sent as given
  // (prove_digest off), from kPc as a PC.
  LoginOutcome UserLogin(KmClient& client, const std::string& passwd) {
    EXPECT_TRUE(client.Connect("127.0.0.1", server_.port()));
    LoginRequest request;
    request.name = "adm" + std::to_string(base_);
    request.password = passwd;
    request.prove_digest = false;
    request.machine_code = kPc;
    request.pc_flag = 1;
    request.user_id = base_;
    return LogIn(client, request);
  }
  // Runs the server binary with the test's arguments and the running server's settings file, and
  // returns everything it prints; pclose runs when the pointer goes.
  std::string Run(const std::string& arguments) {
    std::string command =
        std::string(KMAP_BINARY) + " " + arguments + " --settings " + server_.dir() + "/settings.json";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    return out;
  }

  int base_ = 0;
  ServerProcess server_;
  KmClient first_, second_, readonly_;
};

TEST_F(AdminServiceTest, AccountCommandsAndRelaysByUserId) {
  std::vector<uint8_t> write = UserWrite("s'cret", {kPc, kPhone});
  ASSERT_TRUE(first_.Send(CMD_ADMIN_SAVE_USER, 0, write.data(), write.size()));
  // Every console, the sender included, hears the save with param 1 and the 128-byte record. The
  // quote in the password is kept as text, and only the read-only console gets the password
  // blanked.
  for (KmClient* console : {&first_, &second_, &readonly_}) {
    auto saved = console->ReceiveCmd(CMD_ADMIN_USER_SAVED);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->head.nParam, 1);
    ASSERT_EQ(saved->body.size(), 128u);
    tagUserRecord record;
    std::memcpy(&record, saved->body.data(), sizeof record);
    EXPECT_EQ(record.id, base_);
    EXPECT_STREQ(record.passwd, console == &readonly_ ? "" : "s'cret");
  }
  ASSERT_TRUE(second_.Send(CMD_ADMIN_GET_USER_LOGIN_LIMIT, 0, &base_, 4));
  auto devices = second_.ReceiveCmd(CMD_ADMIN_USER_LOGIN_LIMIT);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->body.size(), 16u);
  uint64_t codes[2];
  std::memcpy(codes, devices->body.data(), 16);
  EXPECT_EQ(codes[0], kPc);
  EXPECT_EQ(codes[1], kPhone);

  KmClient user;
  ASSERT_EQ(UserLogin(user, "s'cret").result, 1);
  ASSERT_TRUE(user.ReceiveCmd(CMD_SERVER_STATE));

  // 161 and 153 by user id; a read-only console of level 1 may send 153.
  int64_t ids[] = {base_, base_ + 1};
  // Ids go as 8 bytes each. No user is logged in as base_ + 1, yet the logged-in user still gets
  // its notice, with an empty body.
  ASSERT_TRUE(first_.Send(CMD_ADMIN_NOTICE, 0, ids, sizeof ids));
  auto notice = user.ReceiveCmd(CMD_USER_NOTICE);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->body.empty());
  // The body is 48 command bytes followed by the 8-byte target id; the user receives the 48 bytes
  // alone, though a read-only console sent them.
  std::vector<uint8_t> command(48 + 8, 0x5A);
  std::memcpy(&command[48], &ids[0], 8);
  ASSERT_TRUE(readonly_.Send(CMD_ADMIN_REALTIME_CMD, 0, command.data(), command.size()));
  auto relayed = user.ReceiveCmd(CMD_USER_REALTIME_CMD);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->body, std::vector<uint8_t>(48, 0x5A));

  // The user in the session list, under its name and id.
  ASSERT_TRUE(readonly_.Send(CMD_ADMIN_LIST_USERS, 0));
  // There is one entry for the one user session: the name as text from offset 0, the 8-byte id at
  // offset 32, and a zero at byte 60.
  auto users = readonly_.ReceiveCmd(ReplyCode(CMD_ADMIN_LIST_USERS));
  ASSERT_TRUE(users);
  ASSERT_EQ(users->head.nParam, 1);
  int64_t my_id;
  std::memcpy(&my_id, &users->body[32], 8);
  EXPECT_EQ(my_id, base_);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(users->body.data())), "adm" + std::to_string(base_));
  EXPECT_EQ(users->body[60], 0);

  // A delete from another console reaches all three consoles with param 1 and the 4-byte id list
  // as it was sent.
  ASSERT_TRUE(second_.Send(CMD_ADMIN_DELETE_USER, 0, &base_, 4));
  for (KmClient* console : {&first_, &second_, &readonly_}) {
    auto deleted = console->ReceiveCmd(CMD_ADMIN_USERS_DELETED);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->head.nParam, 1);
    EXPECT_EQ(deleted->body, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&base_),
                                                  reinterpret_cast<uint8_t*>(&base_) + 4));
  }
  EXPECT_EQ(DoAndGetSqlRowNum(db_, "select count(*) from user where id=" + std::to_string(base_)), 0);
}

TEST_F(AdminServiceTest, SelfTestAnswersWhileTheConsoleGoesOn) {
  // The group list, asked for after the self-test, is answered first, so the self-test does not
  // hold up the console's other commands. The result arrives within 10 seconds as 48 bytes with
  // two positive int32 rates at the front.
  ASSERT_TRUE(first_.Send(CMD_ADMIN_DB_SELF_TEST, 0));
  ASSERT_TRUE(first_.Send(CMD_ADMIN_GROUP_LIST, 0));
  auto next = first_.Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->head.nCmd, CMD_ADMIN_GROUP_LIST_REPLY) << "the group list does not wait for the self-test";
  auto result = first_.ReceiveCmd(CMD_ADMIN_DB_SELF_TEST, 10000);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->body.size(), 48u);
  int32_t per_second[2];
  std::memcpy(per_second, result->body.data(), 8);
  EXPECT_GT(per_second[0], 0);
  EXPECT_GT(per_second[1], 0);
  EXPECT_FALSE(second_.ReceiveCmd(CMD_ADMIN_DB_SELF_TEST, 200)) << "only the requesting console is answered";
}

TEST_F(AdminServiceTest, DatabaseSettingsWriteRestartsTheThreads) {
  // The record is 172 bytes: 1 + 64 + 32 + 32 + 43, all single bytes, so there is no padding; the
  // static_assert keeps it that way.
  struct {
    uint8_t on;
    char host[64], user[32], password[32];
    uint8_t unused[43];
  } record{};
  static_assert(sizeof record == 172);
  record.on = 1;
  std::snprintf(record.host, sizeof record.host, "127.0.0.1:1");  // nothing listens there
  std::snprintf(record.user, sizeof record.user, "%s", config_.user.c_str());
  std::snprintf(record.password, sizeof record.password, "%s", config_.password.c_str());
  ASSERT_TRUE(first_.Send(CMD_ADMIN_SET_DB_SETTINGS, 0, &record, sizeof record));
  ASSERT_TRUE(first_.ReceiveCmd(ReplyCode(CMD_ADMIN_SET_DB_SETTINGS)));
  // The threads restart against port 1 and fail, which the other console sees as status -1.
  EXPECT_TRUE(WaitForStatus(second_, -1)) << server_.RunLog();
  // The binary reads back what the write stored in the settings file: the host as sent, and the
  // password in SettingsTextCodec's encoding.
  EXPECT_EQ(Run("config get MysqlHost"), "127.0.0.1:1\n");
  EXPECT_EQ(Run("config get MysqlPwd"), SettingsTextCodec().Encode(config_.password) + "\n");

  // This switches back to the real host, from the second console this time. Status 2 returns, and
  // a save followed by a user login shows the restarted threads work.
  std::snprintf(record.host, sizeof record.host, "%s", config_.host.c_str());
  ASSERT_TRUE(second_.Send(CMD_ADMIN_SET_DB_SETTINGS, 0, &record, sizeof record));
  ASSERT_TRUE(second_.ReceiveCmd(ReplyCode(CMD_ADMIN_SET_DB_SETTINGS)));
  EXPECT_TRUE(WaitForStatus(first_, 2)) << server_.RunLog();
  std::vector<uint8_t> write = UserWrite("pw", {kPc});
  ASSERT_TRUE(first_.Send(CMD_ADMIN_SAVE_USER, 0, write.data(), write.size()));
  ASSERT_TRUE(first_.ReceiveCmd(CMD_ADMIN_USER_SAVED));
  KmClient user;
  EXPECT_EQ(UserLogin(user, "pw").result, 1);

  record.on = 0;  // the user service off: user logins are refused at once
  ASSERT_TRUE(first_.Send(CMD_ADMIN_SET_DB_SETTINGS, 0, &record, sizeof record));
  ASSERT_TRUE(first_.ReceiveCmd(ReplyCode(CMD_ADMIN_SET_DB_SETTINGS)));
  KmClient refused;
  EXPECT_EQ(UserLogin(refused, "pw").result, -2);
}

// 149 with a user id makes the console's next requests those of that user;
// any other length returns it to the console's own id. A sent message shows
// whose requests they were.
TEST_F(AdminServiceTest, ActingAsAUserAndBack) {
  KmClient console;  // a console recent enough to send messages in the split form
  ASSERT_TRUE(console.Connect("127.0.0.1", server_.port()));
  LoginRequest login = Admin("a");
  login.desc1 = 300;
  ASSERT_EQ(LogIn(console, login).result, 112);
  const int64_t recipient = base_ + 1;
  // Sends a friend message to recipient and waits for its reply; a failed ASSERT here leaves only
  // the lambda, not the test.
  auto send = [&](const std::string& text) {
    FndMsgRequest request;
    request.recipient = recipient;
    request.text = text;
    std::vector<uint8_t> body = MakeSendFndMsg(request);
    ASSERT_TRUE(console.Send(CMD_SEND_FND_MSG, 0, body.data(), body.size()));
    ASSERT_TRUE(console.ReceiveCmd(CMD_SEND_FND_MSG_REPLY));
  };
  // Four bytes of user id switch the console to that user; the empty body two lines down switches
  // it back.
  const uint32_t user = uint32_t(base_);
  ASSERT_TRUE(console.Send(CMD_ADMIN_ACT_AS_USER, 0, &user, sizeof user));
  send("as the user");
  ASSERT_TRUE(console.Send(CMD_ADMIN_ACT_AS_USER, 0));
  send("as the console");
  // The text goes into the SQL as it stands, so the texts used here carry no quote.
  auto sender = [&](const std::string& text) {
    return DoAndGetSqlRowNum64(db_, "select senderid from msgnew where ownerid=" + std::to_string(recipient) +
                                        " and msg='" + text + "'");
  };
  EXPECT_EQ(sender("as the user"), base_);
  EXPECT_EQ(sender("as the console"), kAdminMyId);
  // The recipient's messages are removed by hand, since TearDown deletes only user rows.
  db_.Query("delete from msgnew where ownerid=" + std::to_string(recipient));
}

}  // namespace
