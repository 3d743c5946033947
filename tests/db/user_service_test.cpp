// The user service against a real server process and the private MariaDB
// instance: login verification, the duplicate-login notice, password change,
// lists, groups, user details, and the database going away and coming back.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "config/settings_codec.h"
#include "db/sql_runner.h"
#include "db/user_details.h"
#include "db_server_helpers.h"
#include "i18n/localization.h"
#include "protocol/server_state.h"
#include "protocol/user_records.h"
#include "session_client.h"
#include "test_database.h"

namespace {

constexpr uint64_t kPc = 0x0101010101010101ull, kPhone = 0x0202020202020202ull;

// Encodes each code as 8 bytes with the settings text codec, producing the text stored in the
// loginlimit column.
std::string DeviceList(const std::vector<uint64_t>& codes) {
  return SettingsTextCodec().Encode(codes.data(), codes.size() * 8);
}

class UserServiceTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Each process gets ten ids, base_ to base_+9, in the shared database. For example, pid 12345
    // gives 100000 + 12345 * 10 = 223450.
    base_ = 100000 + (getpid() % 50000) * 10;  // ids and names of this test process only
    // The server starts with settings for the private database. The administrator's login answers
    // 112, and the test waits for status 2 before going on.
    server_.AddSettings(DatabaseSettingsJson(config_));
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    ASSERT_TRUE(admin_.Connect("127.0.0.1", server_.port()));
    ASSERT_EQ(LogIn(admin_, Admin()).result, 112);
    ASSERT_TRUE(WaitForStatus(admin_, 2)) << server_.RunLog();
  }
  void TearDown() override {
    // Removes only this process's rows. Groups are not covered, so the group test deletes its own
    // leftover group.
    db_.Query("delete from user_sta_set where id=" + std::to_string(base_));
    db_.Query("delete from user_sta where id=" + std::to_string(base_));
    db_.Query("delete from user where id between " + std::to_string(base_) + " and " +
              std::to_string(base_ + 9));
    db_.Query("delete from user_detail where id between " + std::to_string(base_) + " and " +
              std::to_string(base_ + 9));
  }

  void AddUser(int offset, const std::string& name, const std::string& passwd,
               const std::vector<uint64_t>& devices) {
    // Each account has group 0, tel 555, authflag 3, staflag 4, and its device list in loginlimit.
    // Name and password are escaped so that quotes and backslashes stay text.
    ASSERT_TRUE(
        db_.Query("insert into user (id,groupid,name,passwd,tel,secflag,authflag,staflag,ctime,unitcnt,"
                  "loginlimit) values (" +
                  std::to_string(base_ + offset) + ",0,'" + db_.Escape(name) + "','" + db_.Escape(passwd) +
                  "','555',0,3,4,0,0,'" + DeviceList(devices) + "')"))
        << db_.Error();
  }
  std::string Name(const std::string& stem) { return stem + std::to_string(base_); }

  LoginOutcome UserLogin(KmClient& client, const std::string& name, const std::string& passwd, int offset,
                         uint64_t machine, bool pc) {
    EXPECT_TRUE(client.Connect("127.0.0.1", server_.port()));
    LoginRequest request;
    request.name = name;
    request.password = passwd;
    request.prove_digest = false;
    request.machine_code = machine;
    request.pc_flag = pc ? 1 : 0;
    request.user_id = base_ + offset;
    return LogIn(client, request);
  }

  int base_ = 0;
  ServerProcess server_;
  KmClient admin_;
};

TEST_F(UserServiceTest, LoginVerificationOutcomes) {
  AddUser(0, Name("pc"), "pw0", {kPc});
  AddUser(1, Name("two"), "pw1", {kPc, kPhone});
  AddUser(2, Name("five"), "pw2", {kPc, kPhone, 3, 4, 5});
  AddUser(3, "o'b\\" + Name("q"), "pw3", {kPc});
  // replace is used rather than insert, so rows left by an earlier process with the same base_ do
  // not make the statement fail.
  ASSERT_TRUE(
      db_.Query("replace into user_sta_set values (" + std::to_string(base_) + ",9,30,365,1,5,0,0,0,0)"));
  // 4000000000 does not fit in int32, so the state block's last time is read back as uint32.
  ASSERT_TRUE(db_.Query("replace into user_sta values (" + std::to_string(base_) + ",4000000000,1,2,3,0,0)"));
  UserDetail detail{};
  detail.SetInt(0, base_);
  detail.SetInt(36, 36);
  detail.SetInt(40, 40);
  ASSERT_TRUE(db_.Query("replace into user_detail values (" + std::to_string(base_) + ",'" +
                        EncodeUserDetail(detail) + "')"));
  // These cases go through a real connection, so the names carry base_ to stay apart from other
  // processes' accounts.
  const struct {
    const char* what;
    std::string name;
    std::string passwd;
    int offset;  // the user id the client believes in (base + offset)
    uint64_t machine;
    bool pc;
    int32_t result;
    const char* run_log;
  } cases[] = {
      {"pc login", Name("pc"), "pw0", 0, kPc, true, 1, "] Success to login,Info:[id="},
      {"phone needs an entry after the pc", Name("pc"), "pw0", 0, kPhone, false, -6,
       "], ID is not match config"},
      {"pc login from another machine", Name("pc"), "pw0", 0, kPhone, true, -6,
       "], ID is not match config(pc)"},
      {"phone listed second", Name("two"), "pw1", 1, kPhone, false, 1, "Success to login"},
      {"five entries decode to nothing", Name("five"), "pw2", 2, kPc, true, -6, "ID is not match config(pc)"},
      {"wrong password", Name("pc"), "nope", 0, kPc, true, -3, "The user name and password does not match"},
      {"no such user", Name("ghost"), "pw0", 0, kPc, true, -3, "The user name and password does not match"},
      {"id does not match", Name("pc"), "pw0", 7, kPc, true, -5, "The user name and ID does not match"},
      {"digits are an id", std::to_string(base_), "pw0", 0, kPc, true, 1, "Success to login"},
      {"quote and backslash", "o'b\\" + Name("q"), "pw3", 3, kPc, true, 1, "Success to login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KmClient client;
    LoginOutcome outcome = UserLogin(client, c.name, c.passwd, c.offset, c.machine, c.pc);
    ASSERT_TRUE(outcome.replied);
    EXPECT_EQ(outcome.result, c.result);
    // The reply body is one 128-byte user record; a -3 result sends it as all zeros.
    ASSERT_EQ(outcome.body.size(), 128u);
    tagUserRecord record;
    std::memcpy(&record, outcome.body.data(), sizeof record);
    if (c.result == -3) {
      EXPECT_EQ(outcome.body, std::vector<uint8_t>(128, 0));
    } else {
      // On an id mismatch the record still holds the row's real id, base_, not the claimed base_ +
      // 7.
      EXPECT_EQ(record.id, base_ + (c.offset == 7 ? 0 : c.offset));
      EXPECT_EQ(record.authflag, 3);
      EXPECT_EQ(record.staflag, 4);
    }
    if (c.result == 1) {
      auto state = client.ReceiveCmd(CMD_SERVER_STATE);
      ASSERT_TRUE(state);
      ASSERT_EQ(state->body.size(), kClientStateSize);
      // Only user base_ has settings, a position row and a detail, so only its state block is
      // checked field by field.
      if (record.id == base_) {  // the user with tracking settings, a report and a detail record
        int32_t interval, value36, value40;
        uint32_t last;
        std::memcpy(&interval, &state->body[2600], 4);
        std::memcpy(&last, &state->body[2604], 4);
        std::memcpy(&value36, &state->body[3660], 4);
        std::memcpy(&value40, &state->body[3664], 4);
        EXPECT_EQ(state->body[2581], 9);
        EXPECT_EQ(interval, 30);
        EXPECT_EQ(last, 4000000000u);
        EXPECT_EQ(value36, 36);
        EXPECT_EQ(value40, 40);
      }
    }
    // The run log grows across the cases, and each case's text must appear somewhere in it.
    EXPECT_NE(server_.RunLog().find(c.run_log), std::string::npos) << server_.RunLog();
  }
}

TEST_F(UserServiceTest, SecondLoginTakesOverAndPresenceIsAnnounced) {
  AddUser(0, Name("dup"), "pw", {kPc, kPhone});
  KmClient first, second;
  // The first login is announced to the administrator. A notice is an 8-byte id followed by a
  // status byte, and byte 8 is 1 for online.
  ASSERT_EQ(UserLogin(first, Name("dup"), "pw", 0, kPc, true).result, 1);
  auto online = admin_.ReceiveCmd(CMD_PRESENCE);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->body[8], 1);
  // The second login, from the phone, succeeds. The first connection is told it was logged in
  // elsewhere, yet it still answers a 3 with a 4.
  ASSERT_EQ(UserLogin(second, Name("dup"), "pw", 0, kPhone, false).result, 1);
  EXPECT_TRUE(first.ReceiveCmd(CMD_LOGGED_IN_ELSEWHERE));
  ASSERT_TRUE(first.Send(3, 0));  // the first connection stays open
  EXPECT_TRUE(first.ReceiveCmd(4));

  // Users see who is online, without passwords.
  ASSERT_TRUE(second.Send(CMD_USER_LIST, 0));
  auto list = second.ReceiveCmd(CMD_USER_LIST_REPLY);
  ASSERT_TRUE(list);
  bool found = false;
  // The reply is packed 128-byte user records. Every password is empty, and user base_ shows as
  // online.
  for (size_t i = 0; i + 128 <= list->body.size(); i += 128) {
    tagUserRecord u;
    std::memcpy(&u, &list->body[i], sizeof u);
    EXPECT_STREQ(u.passwd, "");
    if (u.id == base_) {
      found = true;
      EXPECT_EQ(u.online, 1);
    }
  }
  EXPECT_TRUE(found);

  second.Close();
  bool went_offline = false;  // the second login's own online notice comes first
  // Notices are read until base_ goes offline (status 0), or until none arrives within 3 seconds.
  while (auto notice = admin_.ReceiveCmd(CMD_PRESENCE, 3000)) {
    int64_t id;
    std::memcpy(&id, notice->body.data(), 8);
    if (id == base_ && notice->body[8] == 0) {
      went_offline = true;
      break;
    }
  }
  EXPECT_TRUE(went_offline);
}

TEST_F(UserServiceTest, PasswordChangeDetailsAndGroups) {
  AddUser(0, Name("chg"), "old", {kPc});
  KmClient user;
  ASSERT_EQ(UserLogin(user, Name("chg"), "old", 0, kPc, true).result, 1);
  // The new password contains a quote and a backslash and is sent padded with zeros to 16 bytes.
  // Logging in with it again shows it was stored as text.
  std::string fresh = "new'pw\\1";
  std::vector<uint8_t> body(16, 0);
  std::memcpy(body.data(), fresh.data(), fresh.size());
  ASSERT_TRUE(user.Send(CMD_COMP_CHG_PWD, 0, body.data(), body.size()));
  EXPECT_TRUE(user.ReceiveCmd(CMD_COMP_CHG_PWD_REPLY));
  KmClient again;
  EXPECT_EQ(UserLogin(again, Name("chg"), fresh, 0, kPc, true).result, 1);

  // Detail write keeps the synchronisation time; 741 sets it for the user's own record only.
  UserDetail detail{};
  detail.SetInt(0, base_);
  detail.SetInt(36, 77);
  detail.SetInt(40, 123);
  // The administrator writes user base_'s detail with value 77 and synchronisation time 123.
  ASSERT_TRUE(admin_.Send(CMD_ADMIN_WRITE_DETAIL, 0, detail.bytes, sizeof detail.bytes));
  auto written = admin_.ReceiveCmd(CMD_ADMIN_WRITE_DETAIL_REPLY);
  ASSERT_TRUE(written);
  // The first 741 targets the user's own record and sets 5000. The second targets base_ + 1, which
  // must stay without a record.
  int32_t sync[2] = {base_, 5000};
  ASSERT_TRUE(again.Send(CMD_COMP_SET_USER_AUTO_SYNC_LAST_TM, 0, sync, sizeof sync));
  int32_t other[2] = {base_ + 1, 6000};
  ASSERT_TRUE(again.Send(CMD_COMP_SET_USER_AUTO_SYNC_LAST_TM, 0, other, sizeof other));
  ASSERT_TRUE(again.Send(3, 0));
  ASSERT_TRUE(again.ReceiveCmd(4));  // both 741s were handled before the time query
  // A second write with time 999 gets back the stored record, whose time is still the 5000 set by
  // 741, not the written value.
  detail.SetInt(40, 999);
  ASSERT_TRUE(admin_.Send(CMD_ADMIN_WRITE_DETAIL, 0, detail.bytes, sizeof detail.bytes));
  written = admin_.ReceiveCmd(CMD_ADMIN_WRITE_DETAIL_REPLY);
  ASSERT_TRUE(written);
  int32_t kept;
  std::memcpy(&kept, &written->body[40], 4);
  EXPECT_EQ(kept, 5000);
  EXPECT_EQ(DoAndGetSqlRowNum(db_, "select count(*) from user_detail where id=" + std::to_string(base_ + 1)),
            0);

  // Groups: create, rename, refuse to delete a group that still has a child.
  tagGroupRecord group{};
  // Group id 0 creates a group. The name contains a quote and base_, which keeps it unique to this
  // process.
  std::snprintf(group.name, sizeof group.name, "g'%d", base_);
  ASSERT_TRUE(admin_.Send(CMD_ADMIN_SAVE_GROUP, 0, &group, sizeof group));
  auto created = admin_.ReceiveCmd(CMD_ADMIN_GROUP_SAVED);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->head.nParam, 1);
  tagGroupRecord parent;
  std::memcpy(&parent, created->body.data(), sizeof parent);
  EXPECT_GT(parent.id, 0);
  tagGroupRecord child{};
  child.parentid = parent.id;
  std::snprintf(child.name, sizeof child.name, "c%d", base_);
  ASSERT_TRUE(admin_.Send(CMD_ADMIN_SAVE_GROUP, 0, &child, sizeof child));
  auto child_reply = admin_.ReceiveCmd(CMD_ADMIN_GROUP_SAVED);
  ASSERT_TRUE(child_reply);
  std::memcpy(&child, child_reply->body.data(), sizeof child);
  // The parent is listed first. After the request the parent still exists, while the childless
  // child is gone.
  int32_t ids[2] = {parent.id, child.id};
  ASSERT_TRUE(admin_.Send(CMD_ADMIN_DELETE_GROUPS, 0, ids, sizeof ids));
  auto deleted = admin_.ReceiveCmd(CMD_ADMIN_GROUPS_DELETED);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->body.size(), sizeof ids);  // every requested id is echoed
  EXPECT_EQ(DoAndGetSqlRowNum(db_, "select count(*) from ugroup where id=" + std::to_string(parent.id)), 1);
  EXPECT_EQ(DoAndGetSqlRowNum(db_, "select count(*) from ugroup where id=" + std::to_string(child.id)), 0);
  // TearDown does not touch ugroup, so the parent that remains is removed here.
  db_.Query("delete from ugroup where id=" + std::to_string(parent.id));
}

TEST_F(UserServiceTest, OperatorAddsAnAccountThatCanLogIn) {
  // The shell joins 's3cr' and 'et' into s3cret, the password piped to the user add command. The
  // account gets id base_ + 5 and device 0x77, then logs in from that machine.
  std::string command = "echo 's3cr''et' | " + std::string(KMAP_BINARY) + " user add " + Name("op") +
                        " --id " + std::to_string(base_ + 5) + " --device 0x77 --settings " + server_.dir() +
                        "/settings.json";
  ASSERT_EQ(std::system(command.c_str()), 0);
  KmClient client;
  EXPECT_EQ(UserLogin(client, Name("op"), "s3cret", 5, 0x77, true).result, 1);
}

// A password the database refuses (not UTF-8): the server's error text would
// quote it, so the command shows only the error number.
TEST_F(UserServiceTest, OperatorErrorsCarryNoPassword) {
  std::string errors = server_.dir() + "/user-add.err";
  // printf writes byte 0xFF and then TopSecret. That byte is not valid UTF-8, so the database
  // refuses the password; stderr goes to a file the test then reads.
  std::string command = "printf '\\377TopSecret\\n' | " + std::string(KMAP_BINARY) + " user add " +
                        Name("bad") + " --id " + std::to_string(base_ + 6) + " --settings " + server_.dir() +
                        "/settings.json 2>" + errors;
  EXPECT_NE(std::system(command.c_str()), 0);
  std::ifstream in(errors);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("cannot store the account: MySQL error"), std::string::npos) << text;
  EXPECT_EQ(text.find("TopSe"), std::string::npos) << text;  // the error text quotes "\\xFFTopSe..."
}

// A private instance of its own, so that stopping it harms no other test.
TEST(DatabaseOutage, CommandsFailQuietlyAndTheHealthCheckReconnects) {
  // mkdtemp fills in the XXXXXX in place and returns the directory. The database listens on a free
  // port, and its password is read from the file left in that directory.
  char pattern[] = "/tmp/kmap-db-outage-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string port = std::to_string(ServerProcess::FreePort());
  std::string script = std::string(KMAP_SOURCE_DIR) + "/scripts/mariadb.sh";
  ASSERT_EQ(std::system((script + " start " + dir + " " + port + " >/dev/null").c_str()), 0);
  TestDatabase db{"127.0.0.1:" + port, "kmap", ""};
  std::ifstream(dir + "/password") >> db.password;

  // One-second health checks make the reconnect quick to observe. The variable is removed at the
  // end so that later tests in this process do not get it.
  setenv("KMAP_DB_HEALTH_SECONDS", "1", 1);  // inherited by the server process
  ServerProcess server;
  server.AddSettings(DatabaseSettingsJson(db));
  ASSERT_TRUE(server.Start()) << server.Stderr();
  KmClient admin;
  ASSERT_TRUE(admin.Connect("127.0.0.1", server.port()));
  ASSERT_EQ(LogIn(admin, Admin()).result, 112);
  ASSERT_TRUE(WaitForStatus(admin, 2));

  // A fresh database gets the twelve tables; a second start creates nothing.
  MysqlConnection direct;
  ASSERT_TRUE(direct.Connect(db.host, db.user, db.password, "kasrv")) << direct.Error();
  // Counts the tables in kasrv directly through the database, not through the server.
  EXPECT_EQ(
      DoAndGetSqlRowNum(direct, "select count(*) from information_schema.tables where table_schema='kasrv'"),
      12);
  ASSERT_TRUE(direct.Query("insert into ugroup(parentid,name,secflag,staflag) values (0,'kept',0,0)"));
  {
    // A second server on the same database must create no tables and must keep the ugroup row
    // added above. The block ends its lifetime before the counts are repeated.
    ServerProcess second;
    second.AddSettings(DatabaseSettingsJson(db));
    ASSERT_TRUE(second.Start()) << second.Stderr();
    KmClient console;
    ASSERT_TRUE(console.Connect("127.0.0.1", second.port()));
    ASSERT_EQ(LogIn(console, Admin()).result, 112);
    ASSERT_TRUE(WaitForStatus(console, 2));
  }
  EXPECT_EQ(
      DoAndGetSqlRowNum(direct, "select count(*) from information_schema.tables where table_schema='kasrv'"),
      12);
  EXPECT_EQ(DoAndGetSqlRowNum(direct, "select count(*) from ugroup where name='kept'"), 1);
  direct.Close();

  // With the database stopped, a group list gets no reply within 1.5 seconds, while a 3 is still
  // answered with a 4.
  ASSERT_EQ(std::system((script + " stop " + dir).c_str()), 0);
  ASSERT_TRUE(admin.Send(CMD_ADMIN_GROUP_LIST, 0));
  EXPECT_FALSE(admin.ReceiveCmd(CMD_ADMIN_GROUP_LIST_REPLY, 1500));  // fails without a reply
  ASSERT_TRUE(admin.Send(3, 0));
  EXPECT_TRUE(admin.ReceiveCmd(4));  // the engine is unharmed

  ASSERT_EQ(std::system((script + " start " + dir + " " + port + " >/dev/null").c_str()), 0);
  // Both database threads check their connection and reconnect.
  auto reconnects = [&] {
    std::string log = server.RunLog();
    int n = 0;
    for (size_t at = log.find("reconnect OK"); at != std::string::npos; at = log.find("reconnect OK", at + 1))
      ++n;
    return n;
  };
  // Polls every 100 ms for up to 150 rounds (15 seconds) until the run log shows two reconnect
  // lines.
  bool reconnected = false;
  for (int i = 0; i < 150 && !reconnected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reconnected = reconnects() >= 2;
  }
  EXPECT_TRUE(reconnected) << server.RunLog();
  ASSERT_TRUE(admin.Send(CMD_ADMIN_GROUP_LIST, 0));
  // Once reconnected, a group list is answered within 5 seconds.
  EXPECT_TRUE(admin.ReceiveCmd(CMD_ADMIN_GROUP_LIST_REPLY, 5000));
  server.Stop();
  std::system((script + " stop " + dir).c_str());
  std::system(("rm -rf " + dir).c_str());
  unsetenv("KMAP_DB_HEALTH_SECONDS");
}

TEST(DatabaseOutage, UnreachableAtStartLeavesTheMapServiceWorking) {
  ServerProcess server;
  // Nothing listens on the free port, so the server's connect to the database fails.
  TestDatabase nowhere{"127.0.0.1:" + std::to_string(ServerProcess::FreePort()), "kmap", "x"};
  server.AddSettings(DatabaseSettingsJson(nowhere));
  ASSERT_TRUE(server.Start()) << server.Stderr();
  KmClient admin;
  ASSERT_TRUE(admin.Connect("127.0.0.1", server.port()));
  ASSERT_EQ(LogIn(admin, Admin()).result, 112);
  // The test waits for status -1 here, where a reachable database gave 2.
  ASSERT_TRUE(WaitForStatus(admin, -1));
  std::string text;
  DbStatus(admin, &text);
  EXPECT_EQ(text, "连接失败");  // the connection-failed text of the default language
  EXPECT_NE(server.RunLog().find("fail to connect Mysql,error: "), std::string::npos);

  KmClient client;  // anonymous map clients are still served
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  // An anonymous login answers 0 and a tile request is still answered, so the map service keeps
  // working without a database.
  ASSERT_EQ(LogIn(client, Anonymous()).result, 0);
  std::vector<uint8_t> tile = MakeTileRequest(1, 1, 1, 100);
  ASSERT_TRUE(client.Send(CMD_GET_TILE, 0, tile.data(), tile.size()));
  EXPECT_TRUE(client.ReceiveCmd(CMD_GET_TILE_REPLY));
}

}  // namespace
