// The user login handler against private account tables, without a server:
// verification outcomes, what a successful login carries, and what it does
// to other sessions.
#include <cstring>

#include "db/user_details.h"
#include "handler_fixture.h"
#include "protocol/login_record.h"

namespace {

// Two machine codes used both as device-list entries and as login machines; kId is the first of
// five user ids.
constexpr uint64_t kPc = 0x0101010101010101ull, kPhone = 0x0202020202020202ull;
constexpr int32_t kId = 4100;

class UserLoginHandlerTest : public DbHandlerTest {
 protected:
  // The record a client sends: its proof over `password` and the key.
  DbRequest Login(const std::string& name, const std::string& password, int64_t user_id, uint64_t machine,
                  bool pc, size_t length = sizeof(tagLogin)) {
    // length lets a case send a record shorter than tagLogin. The proof covers at most 32 name
    // characters, and the request carries the key the proof was made with.
    tagLogin login{};
    login.nMachineCode = machine;
    login.nPcFlag = pc ? 1 : 0;
    std::strncpy(login.szName, name.c_str(), sizeof login.szName);
    login.nUserId = user_id;
    PasswordProof(name.substr(0, 32), password, key_, login.proof);
    DbRequest r = Request(701, &login, length, 0, 0);
    std::memcpy(r.key, key_, sizeof key_);
    return r;
  }
  uint8_t key_[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

TEST_F(UserLoginHandlerTest, VerificationOutcomes) {
  // The device lists hold one entry, two entries, five entries (40 bytes), or none. The names
  // include a quote and a backslash.
  AddUser(kId, "pc", "pw0", {kPc});
  AddUser(kId + 1, "two", "pw1", {kPc, kPhone});
  AddUser(kId + 2, "five", "pw2", {kPc, kPhone, 3, 4, 5});  // 40 bytes: a damaged list
  AddUser(kId + 3, "o'b\\q", "pw3", {kPc});
  AddUser(kId + 4, "nodevices", "pw4");
  // Results are 1 for success, -3 when name and password do not match, -5 for an id mismatch, and
  // -6 for a refused device. With a single entry, only a pc login from kPc passes; a phone needs a
  // second entry.
  const struct {
    const char* what;
    std::string name;
    std::string password;
    int64_t user_id;
    uint64_t machine;
    bool pc;
    size_t length;
    int32_t result;
    const char* run_log;
  } cases[] = {
      {"pc login", "pc", "pw0", kId, kPc, true, 80, 1, "[pc] Success to login,Info:[id="},
      {"phone needs an entry after the pc", "pc", "pw0", kId, kPhone, false, 80, -6,
       "[pc] fail to login,error[id="},
      {"pc login from another machine", "pc", "pw0", kId, kPhone, true, 80, -6,
       "], ID is not match config(pc)"},
      {"phone listed second", "two", "pw1", kId + 1, kPhone, false, 80, 1, "Success to login"},
      {"pc code used as a phone", "two", "pw1", kId + 1, kPc, false, 80, -6, "], ID is not match config"},
      {"a damaged device list admits nothing", "five", "pw2", kId + 2, kPc, true, 80, -6,
       "ID is not match config(pc)"},
      {"no device list admits nothing", "nodevices", "pw4", kId + 4, kPc, true, 80, -6,
       "ID is not match config(pc)"},
      {"wrong password", "pc", "nope", kId, kPc, true, 80, -3, "The user name and password does not match"},
      {"no such user", "ghost", "pw0", kId, kPc, true, 80, -3, "[ghost] fail to login,error[id="},
      {"id does not match", "pc", "pw0", kId + 7, kPc, true, 80, -5, "The user name and ID does not match"},
      {"a 72-byte record has user id 0", "pc", "pw0", kId, kPc, true, 72, -5,
       "The user name and ID does not match"},
      {"digits are an id", std::to_string(kId), "pw0", kId, kPc, true, 80, 1, "Success to login"},
      {"empty name looks up id 0", "", "pw0", kId, kPc, true, 80, -3, "password does not match"},
      {"quote and backslash", "o'b\\q", "pw3", kId + 3, kPc, true, 80, 1, "Success to login"},
      {"quote injection finds nothing", "x' or '1'='1", "pw0", kId, kPc, true, 80, -3,
       "password does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with fresh effects, so the run log holds exactly one line, the one for this
    // login.
    effects_ = FakeDbEffects();
    DbReply reply = Run(Login(c.name, c.password, c.user_id, c.machine, c.pc, c.length));
    ASSERT_FALSE(reply.packets.empty());
    EXPECT_EQ(reply.packets[0].cmd, 702);
    EXPECT_EQ(reply.packets[0].param, c.result);
    EXPECT_EQ(reply.packets[0].body.size(), sizeof(tagUserRecord));
    EXPECT_TRUE(effects_.Logged(c.run_log)) << (effects_.run_log.empty() ? "" : effects_.run_log.back());
    EXPECT_EQ(effects_.run_log.size(), 1u);
    bool ok = c.result == 1;
    EXPECT_EQ(reply.login.has_value(), ok);
    // A success adds a second packet, the state block, and hands back a login grant.
    EXPECT_EQ(reply.packets.size(), ok ? 2u : 1u);
    // A matched proof fills the record even when the id or device is
    // refused; a failed match (-3) carries an empty one.
    tagUserRecord user = Records<tagUserRecord>(reply.packets[0]).at(0);
    tagUserRecord empty{};
    if (c.result == -3)
      EXPECT_EQ(0, std::memcmp(&user, &empty, sizeof empty));
    else
      EXPECT_GE(user.id, kId) << "filled from the row";
  }
}

TEST_F(UserLoginHandlerTest, SuccessCarriesTheGrantTheRecordAndTheStateBlock) {
  // The settings row supplies 30 for store_interval, 1 for forward_live and 5 for forwarded_value.
  // The position row supplies 1999999000 as the last stored time.
  AddUser(kId, "pc", "pw0", {kPc}, 9);
  ASSERT_TRUE(
      db_.Query("insert into user_sta_set values (" + std::to_string(kId) + ",9,30,365,1,5,0,0,0,0)"));
  ASSERT_TRUE(db_.Query("insert into user_sta values (" + std::to_string(kId) + ",1999999000,1,2,3,0,0)"));
  UserDetail detail{};
  detail.SetInt(0, kId);
  detail.SetInt(kUserDetailValueOffset, 36);
  detail.SetInt(kUserDetailSyncOffset, 40);
  ASSERT_TRUE(StoreUserDetail(db_, kId, detail));
  // The server state's version, 112, must appear at its own offset in the state block.
  effects_.state.nVersion = 112;
  std::strcpy(effects_.state.szMysqlPwd, "secret");

  DbReply reply = Run(Login("pc", "pw0", kId, kPc, true));
  ASSERT_TRUE(reply.login);
  EXPECT_EQ(reply.login->my_id, kId);
  EXPECT_EQ(reply.login->presence_id, kId);
  EXPECT_EQ(reply.login->name, "pc");
  EXPECT_EQ(reply.login->last_stored_time, 1999999000u);
  EXPECT_EQ(reply.login->store_interval, 30);
  EXPECT_TRUE(reply.login->forward_live);  // llshowflag 1
  EXPECT_EQ(reply.login->forwarded_value, 5);

  ASSERT_EQ(reply.packets.size(), 2u);
  tagUserRecord user = Records<tagUserRecord>(reply.packets[0]).at(0);
  EXPECT_EQ(user.id, kId);
  EXPECT_EQ(user.groupid, 9);
  EXPECT_STREQ(user.name, "pc");
  EXPECT_STREQ(user.passwd, "pw0");
  EXPECT_STREQ(user.tel, ("555-" + std::to_string(kId)).c_str());
  EXPECT_EQ(user.authflag, 3);
  EXPECT_EQ(user.staflag, 4);

  // The state block is kClientStateSize bytes. It holds the version at its tagServerState offset,
  // a 9 at byte 2581, the interval at 2600, the last time at 2604, and the detail's two values at
  // 3660 and 3664.
  const ReplyPacket& state = reply.packets[1];
  EXPECT_EQ(state.cmd, 714);
  ASSERT_EQ(state.body.size(), kClientStateSize);
  auto int_at = [&](size_t offset) {
    int32_t v;
    std::memcpy(&v, &state.body[offset], 4);
    return v;
  };
  EXPECT_EQ(int_at(offsetof(tagServerState, nVersion)), 112);
  EXPECT_EQ(state.body[2581], 9);
  EXPECT_EQ(int_at(2600), 30);
  EXPECT_EQ(uint32_t(int_at(2604)), 1999999000u);
  EXPECT_EQ(int_at(3660), 36);
  EXPECT_EQ(int_at(3664), 40);
}

TEST_F(UserLoginHandlerTest, DetailOfAnotherMachineIsNotSent) {
  AddUser(kId, "pc", "pw0", {kPc});
  UserDetail detail{};
  detail.SetInt(kUserDetailValueOffset, 36);
  uint64_t other = kPhone;
  // The detail names kPhone as its machine while the login comes from kPc, so its value is not
  // copied and the state block holds 0 at 3660.
  std::memcpy(detail.bytes + kUserDetailMachineOffset, &other, 8);
  ASSERT_TRUE(StoreUserDetail(db_, kId, detail));
  DbReply reply = Run(Login("pc", "pw0", kId, kPc, true));
  ASSERT_EQ(reply.packets.size(), 2u);
  int32_t value36;
  std::memcpy(&value36, &reply.packets[1].body[3660], 4);
  EXPECT_EQ(value36, 0);
}

TEST_F(UserLoginHandlerTest, RetentionDropsOnlyOldPositionsOfUsersWithSettings) {
  AddUser(kId, "kept", "pw0", {kPc});
  AddUser(kId + 1, "trimmed", "pw1", {kPc});
  ASSERT_TRUE(
      db_.Query("insert into user_sta_set values (" + std::to_string(kId + 1) + ",1,1,2,0,0,0,0,0,0)"));
  const uint32_t now = 2000000000;
  // Each user gets four positions, aged 0, 1, 3 and 400 days, each one second before that day
  // boundary counted back from 2000000000. For example, age 3 gives 2000000000 - 259200 - 1 =
  // 1999740799.
  for (int32_t id : {kId, kId + 1})
    for (uint32_t age_days : {0u, 1u, 3u, 400u})
      ASSERT_TRUE(db_.Query("insert into user_sta values (" + std::to_string(id) + "," +
                            std::to_string(now - age_days * 86400 - 1) + ",0,0,0,0,0)"));
  Run(Login("kept", "pw0", kId, kPc, true));
  Run(Login("trimmed", "pw1", kId + 1, kPc, true));
  // The logins trim only the user with a settings row: kId keeps all four rows and kId+1 keeps
  // two.
  EXPECT_EQ(Number("select count(*) from user_sta where id=" + std::to_string(kId)), 4)
      << "no settings: all kept";
  EXPECT_EQ(Number("select count(*) from user_sta where id=" + std::to_string(kId + 1)), 2)
      << "two days kept";
}

TEST_F(UserLoginHandlerTest, FailedStatementSendsNothing) {
  // With no passwd column the login select fails. There is no reply and no grant, and the failure
  // is logged with the start of the statement.
  BreakTable("user", "id int primary key, name char(32)");
  DbReply reply = Run(Login("pc", "pw0", kId, kPc, true));
  EXPECT_TRUE(reply.packets.empty());
  EXPECT_FALSE(reply.login);
  EXPECT_TRUE(effects_.Logged("KsDbManager::DealCmd fail,error: strSql=[select name,passwd,id"));
}

}  // namespace
