// The console's account handlers (user write and delete, device list read)
// and the database self-test, against private account tables.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "db/admin_db_commands.h"
#include "handler_fixture.h"
#include "protocol/user_records.h"

namespace {

// Builds request bodies for the account handlers and reads the results back, through SQL on db_
// and through command 137; Run, Request, effects_ and db_ come from DbHandlerTest.
class AdminDbHandlerTest : public DbHandlerTest {
 protected:
  // Builds the body of command 131: one cleared tagUserRecord, then each device code as 8 raw
  // bytes, so two devices add 16 bytes. A name or password longer than its field is cut at the
  // field size; a shorter one keeps the record's zero bytes after it.
  static std::vector<uint8_t> UserWrite(int32_t id, int32_t group, const std::string& name,
                                        const std::string& passwd, const std::vector<uint64_t>& devices) {
    tagUserRecord user{};
    user.id = id;
    user.groupid = group;
    std::memcpy(user.name, name.data(), std::min(name.size(), sizeof user.name));
    std::memcpy(user.passwd, passwd.data(), std::min(passwd.size(), sizeof user.passwd));
    // tel carries text the handler is expected to drop: the existing-id test sees the old tel
    // survive a write.
    std::memcpy(user.tel, "ignored", 7);
    std::vector<uint8_t> body(sizeof user + devices.size() * 8);
    std::memcpy(body.data(), &user, sizeof user);
    // An empty vector may give a null data(), and memcpy from null is undefined even for zero
    // bytes, hence the guard.
    if (!devices.empty()) std::memcpy(body.data() + sizeof user, devices.data(), devices.size() * 8);
    return body;
  }
  // Returns the first row's first column as text, or "(none)" when the id has no row, so a missing
  // row differs from an empty column. The column may be any SQL expression, such as the concat_ws
  // used below.
  std::string Column(int32_t id, const std::string& column) {
    SqlRows rows(db_, "select " + column + " from user where id=" + std::to_string(id));
    for (const SqlRow& row : rows) return row.Str(0);
    return "(none)";
  }
  // Asks command 137 for the id's device codes and expects one reply, cmd 138 with param 0, whose
  // body is the codes packed as 8-byte values. No reply gives an empty list.
  std::vector<uint64_t> ReadDevices(int32_t id) {
    DbReply reply = Run(Request(137, &id, 4));
    EXPECT_EQ(reply.packets.size(), 1u);
    if (reply.packets.empty()) return {};
    EXPECT_EQ(reply.packets[0].cmd, 138);
    EXPECT_EQ(reply.packets[0].param, 0);
    std::vector<uint64_t> codes(reply.packets[0].body.size() / 8);
    if (!codes.empty()) std::memcpy(codes.data(), reply.packets[0].body.data(), codes.size() * 8);
    return codes;
  }
};

TEST_F(AdminDbHandlerTest, UserWriteStoresTheAccountAndItsDevices) {
  const std::vector<uint64_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const struct {
    const char* what;
    std::string name, passwd;
    std::vector<uint64_t> devices;
    bool stored;
  } cases[] = {
      {"no devices: an empty list", "plain", "pw", {}, true},
      {"a pc and a phone", "two", "pw2", {0x1111, 0x2222}, true},
      {"ten devices fill the column", "ten", "pw10", ten, true},
      {"quote and backslash are text", "o'b\\n", "p'w\\", {0x1111}, true},
      {"eleven devices are refused whole", "eleven", "pw11", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false},
  };
  // ++id gives each case a fresh row, 501 to 505, so no case writes over another's.
  int32_t id = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    effects_.broadcasts.clear();
    std::vector<uint8_t> body = UserWrite(++id, 3, c.name, c.passwd, c.devices);
    DbReply reply = Run(Request(131, body.data(), body.size()));
    // A write answers its sender with nothing, whether it is stored or refused; a stored one is
    // heard only as a broadcast.
    EXPECT_TRUE(reply.packets.empty());
    if (!c.stored) {
      EXPECT_TRUE(effects_.broadcasts.empty());
      EXPECT_EQ(Column(id, "name"), "(none)");
      continue;
    }
    EXPECT_EQ(Column(id, "name"), c.name);
    EXPECT_EQ(Column(id, "passwd"), c.passwd);
    EXPECT_EQ(Column(id, "groupid"), "3");
    // The record leaves ctime zero, yet a new row holds a fixed 2000000000, so the handler stamps
    // the time itself rather than taking it from the request.
    EXPECT_EQ(Column(id, "ctime"), "2000000000");
    // Device codes are kept encoded by effects_.codec; no devices store an empty string rather
    // than an encoded empty list.
    EXPECT_EQ(Column(id, "loginlimit"),
              c.devices.empty() ? "" : effects_.codec.Encode(c.devices.data(), c.devices.size() * 8));
    ASSERT_EQ(effects_.broadcasts.size(), 1u);
    EXPECT_EQ(effects_.broadcasts[0].cmd, 132);
    EXPECT_EQ(effects_.broadcasts[0].param, 1);
    // The broadcast carries the first 128 bytes of the request body with param 1, where a refusal
    // gets param 0.
    EXPECT_EQ(effects_.broadcasts[0].body, std::vector<uint8_t>(body.begin(), body.begin() + 128));
    // Read-only consoles see the record without its password.
    std::vector<uint8_t> view = effects_.read_only_views.back();
    tagUserRecord seen;
    std::memcpy(&seen, view.data(), sizeof seen);
    EXPECT_STREQ(seen.passwd, "");
    EXPECT_EQ(std::string(seen.name), c.name);
  }
}

// AddUser presets tel, authflag, staflag and ctime. A write to the same id replaces name, passwd
// and groupid, keeps the others (ctime included), and replaces the device list {0x1} rather than
// adding to it.
TEST_F(AdminDbHandlerTest, UserWriteForAnExistingIdChangesOnlyItsOwnColumns) {
  AddUser(40, "before", "old", {0x1});  // tel "555-40", authflag 3, staflag 4, ctime 0
  std::vector<uint8_t> body = UserWrite(40, 9, "after", "new", {0x2, 0x3});
  Run(Request(131, body.data(), body.size()));
  EXPECT_EQ(Column(40, "concat_ws('|',name,passwd,groupid,tel,authflag,staflag,ctime)"),
            "after|new|9|555-40|3|4|0");
  EXPECT_EQ(ReadDevices(40), (std::vector<uint64_t>{0x2, 0x3}));
}

// 9999 is the consoles' own id and owns the messages sent to the server;
// ids of 0 and below are no account's. Refused before any statement, and
// only the requesting console hears it.
TEST_F(AdminDbHandlerTest, UserWriteRefusesReservedIds) {
  const struct {
    int32_t id;
    bool refused;
  } cases[] = {{9999, true}, {0, true},     {-1, true},    {INT32_MIN, true},
               {1, false},   {9998, false}, {10000, false}};
  // The accepted ids sit right next to the refused ones: 9998 and 10000 around 9999, 1 next to 0;
  // INT32_MIN is the lowest id there is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    effects_.broadcasts.clear();
    std::vector<uint8_t> body = UserWrite(c.id, 3, "reserved" + std::to_string(c.id), "pw", {0x1});
    DbReply reply = Run(Request(131, body.data(), body.size()));
    EXPECT_EQ(Number("select count(*) from user where id=" + std::to_string(c.id)), c.refused ? 0 : 1);
    if (!c.refused) {
      EXPECT_TRUE(reply.packets.empty());
      ASSERT_EQ(effects_.broadcasts.size(), 1u);
      EXPECT_EQ(effects_.broadcasts[0].param, 1);
      continue;
    }
    // A refusal echoes the first 128 bytes of the request to the requester alone, as cmd 132 with
    // param 0. This is the same command the other consoles get for a stored write.
    EXPECT_TRUE(effects_.broadcasts.empty()) << "the other consoles have nothing to show";
    ASSERT_EQ(reply.packets.size(), 1u);
    EXPECT_EQ(reply.packets[0].cmd, 132);
    EXPECT_EQ(reply.packets[0].param, 0);
    EXPECT_EQ(reply.packets[0].body, std::vector<uint8_t>(body.begin(), body.begin() + 128));
  }
  // A reserved id never overwrites a row that is already there either.
  AddUser(9999, "planted", "old");
  // With an empty device list this time, the planted row still keeps passwd "old" rather than
  // taking the new one.
  std::vector<uint8_t> body = UserWrite(9999, 3, "planted", "new", {});
  Run(Request(131, body.data(), body.size()));
  EXPECT_EQ(Column(9999, "passwd"), "old");
}

// Five stored codes give an empty list, not the first four; so do a user without devices and an
// unknown id.
TEST_F(AdminDbHandlerTest, DeviceListReadGivesAtMostFourEntries) {
  AddUser(60, "four", "pw", {1, 2, 3, 4});
  AddUser(61, "five", "pw", {1, 2, 3, 4, 5});
  AddUser(62, "none", "pw", {});
  EXPECT_EQ(ReadDevices(60), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(ReadDevices(61).empty());
  EXPECT_TRUE(ReadDevices(62).empty());
  EXPECT_TRUE(ReadDevices(63).empty()) << "no such user";
  // After BreakTable the read fails, and the handler sends no packet at all rather than an empty
  // list.
  BreakTable("user", "id int");
  int32_t id = 60;
  EXPECT_TRUE(Run(Request(137, &id, 4)).packets.empty()) << "a failed statement sends nothing";
}

TEST_F(AdminDbHandlerTest, UserDeleteRemovesAccountsAndDetails) {
  AddUser(70, "a", "pw");
  AddUser(71, "b", "pw");
  ASSERT_TRUE(db_.Query("insert into user_detail values (70,'x')"));
  int32_t ids[] = {70, 99999};  // one that does not exist
  Run(Request(135, ids, sizeof ids));
  EXPECT_EQ(Number("select count(*) from user where id=70"), 0);
  EXPECT_EQ(Number("select count(*) from user_detail where id=70"), 0);
  EXPECT_EQ(Number("select count(*) from user where id=71"), 1);
  ASSERT_EQ(effects_.broadcasts.size(), 1u);
  EXPECT_EQ(effects_.broadcasts[0].cmd, 136);
  EXPECT_EQ(effects_.broadcasts[0].param, 1);
  EXPECT_EQ(effects_.broadcasts[0].body.size(), sizeof ids);

  db_.Close();  // not connected: nothing can be done, and the consoles hear so
  Run(Request(135, ids, sizeof ids));
  ASSERT_EQ(effects_.broadcasts.size(), 2u);
  EXPECT_EQ(effects_.broadcasts[1].param, 0);
}

// Command 175 only queues a job in effects_.jobs; the test then runs that job itself with db_ and
// a stop flag. KMAP_DB_SELF_TEST_MS is set only around the job's call, after the request was
// queued, and unset afterwards so it does not reach other tests.
TEST_F(AdminDbHandlerTest, SelfTestRunsDetachedAndAnswersItsConsole) {
  DbRequest request = Request(175, nullptr, 0);
  request.serial = 4242;
  EXPECT_TRUE(Run(request).packets.empty()) << "the database thread is not held up";
  ASSERT_EQ(effects_.jobs.size(), 1u);
  setenv("KMAP_DB_SELF_TEST_MS", "200", 1);
  std::atomic<bool> stop{false};
  effects_.jobs[0](db_, stop);
  unsetenv("KMAP_DB_SELF_TEST_MS");
  ASSERT_EQ(effects_.sent.size(), 1u);
  const FakeDbEffects::Sent& sent = effects_.sent[0];
  EXPECT_EQ(sent.sock, 77);
  EXPECT_EQ(sent.serial, 4242);
  EXPECT_EQ(sent.cmd, 175);
  EXPECT_EQ(sent.param, 0);
  // The 48 bytes are two int32 insert rates in the first 8, followed by 40 zero bytes.
  ASSERT_EQ(sent.body.size(), 48u);
  tagDbSelfTestResult result;
  std::memcpy(&result, sent.body.data(), sizeof result);
  EXPECT_GT(result.nInsertsPerSecond1, 0);
  EXPECT_GT(result.nInsertsPerSecond2, 0);
  EXPECT_EQ(std::vector<uint8_t>(sent.body.begin() + 8, sent.body.end()), std::vector<uint8_t>(40, 0));

  // A stop ends a running test early and sends nothing.
  Run(request);
  // The flag is set before the second job starts, so that job ends at once and sends nothing; sent
  // stays at one.
  stop = true;
  effects_.jobs[1](db_, stop);
  EXPECT_EQ(effects_.sent.size(), 1u);
}

}  // namespace
