// The password, list, group and detail handlers against private account
// tables, without a server; and the handler registry.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "db/user_details.h"
#include "foundation/diag_log.h"
#include "handler_fixture.h"

namespace {

// DbHandlerCodes must return the codes in exactly this ascending order, because the vectors are
// compared element by element, and every listed code must resolve to a handler.
TEST(DbHandlerRegistry, ServesExactlyTheDatabaseCommands) {
  const std::vector<uint16_t> served = {23,  31,  125, 127, 129, 131, 133, 135, 137, 139, 141, 143, 145, 147,
                                        165, 167, 171, 173, 175, 263, 329, 331, 333, 335, 337, 339, 341, 343,
                                        347, 359, 361, 363, 365, 367, 383, 385, 387, 391, 393, 395, 397, 399,
                                        403, 405, 449, 701, 717, 721, 723, 725, 727, 729, 741};
  EXPECT_EQ(DbHandlerCodes(), served);
  for (uint16_t cmd : served) EXPECT_NE(FindDbHandler(cmd), nullptr) << cmd;
  // The neighbours of served codes (126 between 125 and 127, 702 after 701, 742 after 741) and the
  // values 0, 1 and 65535 have no handler.
  for (uint16_t cmd : {0, 1, 126, 702, 742, 65535}) EXPECT_EQ(FindDbHandler(uint16_t(cmd)), nullptr) << cmd;
  EXPECT_EQ(FindDbHandler(125), FindDbHandler(449)) << "console and client group lists share a handler";
  EXPECT_EQ(FindDbHandler(127), FindDbHandler(721)) << "console and client user lists share a handler";
}

// ---- password change ----

class ChangePasswordTest : public DbHandlerTest {
 protected:
  // Sends a 717 request with a 16-byte body that holds the password padded with zeros, or cut at
  // 16 bytes with no terminator. my_id is the requester, and the login kind is 4, the kind the
  // user list cases call a user.
  DbReply Change(const std::string& password, int64_t my_id) {
    char body[16] = {};
    std::memcpy(body, password.data(), std::min(password.size(), sizeof body));
    return Run(Request(717, body, sizeof body, my_id, 4));
  }
  // Reads the first matching row. "(none)" marks a missing row, so it cannot be taken for an empty
  // password.
  std::string StoredPassword(int32_t id) {
    SqlRows rows(db_, "select passwd from user where id=" + std::to_string(id));
    for (const SqlRow& row : rows) return row.Str(0);
    return "(none)";
  }
};

TEST_F(ChangePasswordTest, OnlyTheRequestersPasswordChanges) {
  AddUser(10, "a", "old-a");
  AddUser(11, "b", "old-b");
  const struct {
    const char* what;
    std::string password;
    std::string stored;
  } cases[] = {
      {"plain", "new", "new"},
      {"quote and backslash stay text", "o'b\\", "o'b\\"},
      {"sixteen bytes without a terminator", "0123456789abcdefXYZ", "0123456789abcdef"},
      {"empty", "", ""},
  };
  // The cases rewrite user 10 in turn, so each one checks only the latest stored value. User 11
  // must keep old-b in every case, which shows the update touches only the requester's id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DbReply reply = Change(c.password, 10);
    ASSERT_EQ(reply.packets.size(), 1u);
    EXPECT_EQ(reply.packets[0].cmd, 718);
    EXPECT_EQ(reply.packets[0].flags, 3);
    EXPECT_EQ(StoredPassword(10), c.stored);
    EXPECT_EQ(StoredPassword(11), "old-b");
  }
}

// A log file of this test, with statement traces switched on.
class DiagLogCapture {
 public:
  // The file name carries the process id, so separate test processes write separate files. A
  // leftover file is removed before the log is redirected, and kLogSql turns on the statement
  // traces the test searches.
  DiagLogCapture()
      : path_("/tmp/kmap_diag_" + std::to_string(getpid()) + ".txt"),
        old_path_(GetDiagLogPath()),
        old_mask_(GetLogMask()) {
    std::remove(path_.c_str());
    SetDiagLogPath(path_);
    SetLogMask(kLogError | kLogInfo | kLogSql);
  }
  // Restores the previous path and mask before deleting the file, so later tests log as before.
  ~DiagLogCapture() {
    SetDiagLogPath(old_path_);
    SetLogMask(old_mask_);
    std::remove(path_.c_str());
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_, old_path_;
  uint32_t old_mask_;
};

TEST_F(ChangePasswordTest, FailureLogsNoPassword) {
  BreakTable("user", "id int primary key, name char(32)");  // no passwd column: the update fails
  DiagLogCapture log;
  DbReply reply = Change("Sup3rSecret", 10);
  EXPECT_TRUE(reply.packets.empty()) << "no 718 when nothing was stored";
  std::string text = log.Text();
  // The failed statement is logged with the password replaced by '***'. The next check shows the
  // plain password appears nowhere in the file.
  EXPECT_NE(text.find("KsDbManager::DealCmd,err,strSql=[update user set passwd='***' where id=10],"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Sup3rSecret"), std::string::npos) << text;
}

// ---- lists ----

TEST_F(DbHandlerTest, GroupListsInParentAndNameOrder) {
  // Both group list codes answer an empty table with one packet: code cmd+1, param set to the
  // record count (here 0), and an empty body.
  for (uint16_t cmd : {125, 449}) {
    SCOPED_TRACE(cmd);
    DbReply empty = Run(Request(cmd, nullptr, 0));
    ASSERT_EQ(empty.packets.size(), 1u) << "an empty table still gets its answer";
    EXPECT_EQ(empty.packets[0].cmd, cmd + 1);
    EXPECT_EQ(empty.packets[0].param, 0);
    EXPECT_TRUE(empty.packets[0].body.empty());
  }
  // b-top is added before a-top so that name order differs from insertion order. Sorted by parent
  // and then by name, the reply is a-top (parent 0), b-top (parent 0), child (parent b-top).
  int32_t top_b = AddGroup(0, "b-top");
  int32_t top_a = AddGroup(0, "a-top");
  int32_t child = AddGroup(top_b, "child");
  for (uint16_t cmd : {125, 449}) {
    SCOPED_TRACE(cmd);
    DbReply reply = Run(Request(cmd, nullptr, 0));
    ASSERT_EQ(reply.packets.size(), 1u);
    EXPECT_EQ(reply.packets[0].cmd, cmd + 1);
    EXPECT_EQ(reply.packets[0].flags, 3);
    EXPECT_EQ(reply.packets[0].param, 3);
    std::vector<tagGroupRecord> groups = Records<tagGroupRecord>(reply.packets[0]);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].id, top_a);
    EXPECT_STREQ(groups[0].name, "a-top");
    EXPECT_EQ(groups[1].id, top_b);
    EXPECT_EQ(groups[2].id, child);
    EXPECT_EQ(groups[2].parentid, top_b);
  }
}

TEST_F(DbHandlerTest, UserListsShowPasswordsOnlyToFullAdministrators) {
  // The fifth AddUser argument is the group id. zed is added first, so amy leading the reply shows
  // name order. Only zed gets a detail record and is marked online.
  AddUser(21, "zed", "pz", {}, 3);
  AddUser(20, "amy", "pa", {}, 2);
  UserDetail detail{};
  detail.SetInt(kUserDetailValueOffset, 361);
  detail.SetInt(kUserDetailSyncOffset, 401);
  ASSERT_TRUE(StoreUserDetail(db_, 21, detail));
  effects_.online = {21};
  const struct {
    const char* what;
    uint16_t cmd;
    int login_kind;
    int readonly_level;
    bool passwords;
  } cases[] = {
      {"administrator", 127, 1, 0, true},
      {"read-only administrator", 127, 1, 1, false},
      {"user", 721, 4, 0, false},
      {"anonymous client", 721, 2, 0, false},
  };
  // Every case gets the same two records. Only login kind 1 with read-only level 0 receives the
  // passwords; the other cases get empty strings.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DbReply reply = Run(Request(c.cmd, nullptr, 0, 0, c.login_kind, c.readonly_level));
    ASSERT_EQ(reply.packets.size(), 1u);
    EXPECT_EQ(reply.packets[0].cmd, c.cmd + 1);
    EXPECT_EQ(reply.packets[0].param, 2);
    std::vector<tagUserRecord> users = Records<tagUserRecord>(reply.packets[0]);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_STREQ(users[0].name, "amy");  // by name
    EXPECT_EQ(users[0].id, 20);
    EXPECT_EQ(users[0].groupid, 2);
    EXPECT_STREQ(users[0].tel, "555-20");
    EXPECT_EQ(users[0].online, 0);
    EXPECT_EQ(users[0].detail36, 0);
    EXPECT_EQ(users[1].online, 1);
    EXPECT_EQ(users[1].detail36, 361);
    EXPECT_EQ(users[1].detail40, 401);
    EXPECT_STREQ(users[0].passwd, c.passwords ? "pa" : "");
    EXPECT_STREQ(users[1].passwd, c.passwords ? "pz" : "");
  }
}

TEST_F(DbHandlerTest, ListsFailQuietlyWhenTheirStatementFails) {
  // Both tables are reduced to a single id column, so the list statements fail and none of the
  // four codes sends a packet.
  BreakTable("ugroup", "id int");
  BreakTable("user", "id int");
  for (uint16_t cmd : {125, 449, 127, 721}) EXPECT_TRUE(Run(Request(cmd, nullptr, 0)).packets.empty()) << cmd;
}

// ---- groups ----

TEST_F(DbHandlerTest, SaveGroupCreatesRenamesAndTellsAdministrators) {
  int32_t parent = AddGroup(0, "parent");
  const struct {
    const char* what;
    int32_t id;  // 0: create; -1: the group created by the first case
    int32_t parentid;
    std::string name;
    bool stored;
  } cases[] = {
      {"create", 0, parent, "fresh", true},
      {"rename and move", -1, 0, "renamed's", true},
      {"a taken name is not created", 0, 0, "parent", false},
  };
  // The cases run in order. The second renames and moves the group the first one created, and the
  // third reuses the name of the group added before the loop.
  int32_t created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    effects_ = FakeDbEffects();
    tagGroupRecord g{};
    g.id = c.id < 0 ? created : c.id;
    g.parentid = c.parentid;
    std::strcpy(g.name, c.name.c_str());
    DbReply reply = Run(Request(129, &g, sizeof g));
    EXPECT_TRUE(reply.packets.empty()) << "the requester hears it with the other administrators";
    // Each save is broadcast once with code 130. Param 1 means stored and 0 means refused, and the
    // body is the saved group record, including the id a new group was given.
    ASSERT_EQ(effects_.broadcasts.size(), 1u);
    const FakeDbEffects::Broadcast& b = effects_.broadcasts[0];
    EXPECT_EQ(b.cmd, 130);
    EXPECT_EQ(b.param, c.stored ? 1 : 0);
    // The broadcast body is wrapped in a code-130 packet so that Records can split it into group
    // records.
    tagGroupRecord sent = Records<tagGroupRecord>({130, 1, 0, b.body, 0}).at(0);
    if (c.id == 0 && c.stored) created = sent.id;
    if (!c.stored) continue;
    EXPECT_GT(sent.id, 0);
    EXPECT_EQ(Number("select parentid from ugroup where id=" + std::to_string(sent.id)), c.parentid);
    // The name is escaped because "renamed's" contains a quote, and exactly one row must carry it.
    EXPECT_EQ(Number("select count(*) from ugroup where name='" + db_.Escape(c.name) + "'"), 1);
  }
  // Only the parent and the renamed group remain; the refused duplicate added no row.
  EXPECT_EQ(Number("select count(*) from ugroup"), 2);
}

TEST_F(DbHandlerTest, DeleteGroupsRemovesOnlyEmptyGroups) {
  int32_t parent = AddGroup(0, "parent");
  int32_t child = AddGroup(parent, "child");
  int32_t with_user = AddGroup(0, "with-user");
  int32_t empty = AddGroup(0, "empty");
  AddUser(30, "member", "p", {}, with_user);
  // parent still has child, with_user has a member, empty has neither, and 999 does not exist.
  // child itself is not in the request.
  std::vector<int32_t> ids = {parent, with_user, empty, 999};
  DbReply reply = Run(Request(133, ids.data(), ids.size() * 4));
  EXPECT_TRUE(reply.packets.empty());
  ASSERT_EQ(effects_.broadcasts.size(), 1u);
  EXPECT_EQ(effects_.broadcasts[0].cmd, 134);
  EXPECT_EQ(effects_.broadcasts[0].param, 1);
  EXPECT_EQ(effects_.broadcasts[0].body.size(), ids.size() * 4) << "the request's ids go back as they came";
  // Only the empty group is removed. Groups that hold a child or a user stay, and so does child,
  // which was never requested.
  for (auto [id, kept] : {std::pair{parent, true}, {child, true}, {with_user, true}, {empty, false}})
    EXPECT_EQ(Number("select count(*) from ugroup where id=" + std::to_string(id)), kept ? 1 : 0) << id;

  effects_ = FakeDbEffects();
  // An empty id list still gets a broadcast, with param 0.
  Run(Request(133, nullptr, 0));
  ASSERT_EQ(effects_.broadcasts.size(), 1u);
  EXPECT_EQ(effects_.broadcasts[0].param, 0) << "an empty list";
}

// ---- user detail ----

UserDetail Detail(int32_t id, int32_t value36, int32_t sync) {
  // Builds a 184-byte record with its id at offset 0. The last byte, 183, is set to 0xA5 so tests
  // can see the whole record was stored and returned.
  UserDetail d{};
  d.SetInt(0, id);
  d.SetInt(kUserDetailValueOffset, value36);
  d.SetInt(kUserDetailSyncOffset, sync);
  d.bytes[183] = 0xA5;
  return d;
}

TEST_F(DbHandlerTest, ReadDetailAnswersWithTheStoredRecordOrAnEmptyOne) {
  ASSERT_TRUE(StoreUserDetail(db_, 40, Detail(40, 7, 8)));
  // User 41's row holds text that does not decode, so it is answered like user 42, who has no row:
  // found is 0 and the record is empty.
  ASSERT_TRUE(db_.Query("insert into user_detail values (41, 'not a record')"));
  const struct {
    int32_t id;
    int32_t found;
    int32_t value36;
  } cases[] = {{40, 1, 7}, {41, 0, 0}, {42, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    DbReply reply = Run(Request(171, &c.id, 4));
    ASSERT_EQ(reply.packets.size(), 1u);
    EXPECT_EQ(reply.packets[0].cmd, 172);
    EXPECT_EQ(reply.packets[0].param, c.found);
    ASSERT_EQ(reply.packets[0].body.size(), kUserDetailSize);
    UserDetail got = Records<UserDetail>(reply.packets[0]).at(0);
    EXPECT_EQ(got.Int(0), c.id) << "an empty record still names its user";
    EXPECT_EQ(got.Int(kUserDetailValueOffset), c.value36);
  }
}

TEST_F(DbHandlerTest, WriteDetailKeepsTheDevicesSynchronisationTime) {
  // User 50 already has a record with synchronisation time 1234; user 51 has no record.
  ASSERT_TRUE(StoreUserDetail(db_, 50, Detail(50, 1, 1234)));
  const struct {
    const char* what;
    int32_t id;
    int32_t sync_written;
    int32_t sync_stored;
  } cases[] = {
      {"existing record keeps its time", 50, 9999, 1234},
      {"new record takes the written time", 51, 77, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserDetail written = Detail(c.id, 555, c.sync_written);
    DbReply reply = Run(Request(173, written.bytes, sizeof written.bytes));
    ASSERT_EQ(reply.packets.size(), 1u);
    EXPECT_EQ(reply.packets[0].cmd, 174);
    EXPECT_EQ(reply.packets[0].param, 1);
    std::optional<UserDetail> stored = LoadUserDetail(db_, c.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Int(kUserDetailValueOffset), 555);
    // A write replaces the record but keeps the synchronisation time of an existing one. For user
    // 50 the written 9999 is dropped and 1234 stays, while user 51's first write stores 77.
    EXPECT_EQ(stored->Int(kUserDetailSyncOffset), c.sync_stored);
    EXPECT_EQ(stored->bytes[183], 0xA5);
    EXPECT_EQ(0, std::memcmp(reply.packets[0].body.data(), stored->bytes, kUserDetailSize))
        << "the reply is what was stored";
  }
}

TEST_F(DbHandlerTest, AutoSyncTimeChangesOnlyTheRequestersOwnRecord) {
  // Both users start at synchronisation time 100. The cases share these rows, so the second case
  // still expects user 60 at the 500 written by the first case.
  ASSERT_TRUE(StoreUserDetail(db_, 60, Detail(60, 1, 100)));
  ASSERT_TRUE(StoreUserDetail(db_, 61, Detail(61, 1, 100)));
  const struct {
    const char* what;
    int64_t my_id;
    int32_t id;
    int32_t time;
    int32_t sync60, sync61;
  } cases[] = {
      {"own record", 60, 60, 500, 500, 100},
      {"another user's record is left alone", 60, 61, 600, 500, 100},
      {"a user without a record gets none", 62, 62, 700, 500, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t body[2] = {c.id, c.time};
    // No case gets a reply packet. The body holds the target id and the new time, and only a
    // target equal to my_id is changed.
    EXPECT_TRUE(Run(Request(741, body, sizeof body, c.my_id, 4)).packets.empty());
    EXPECT_EQ(LoadUserDetail(db_, 60)->Int(kUserDetailSyncOffset), c.sync60);
    EXPECT_EQ(LoadUserDetail(db_, 61)->Int(kUserDetailSyncOffset), c.sync61);
  }
  // Setting the time for a user without a record creates no record.
  EXPECT_FALSE(LoadUserDetail(db_, 62));
}

}  // namespace
