// An owner and a friend on a real server with the private MariaDB, the
// friend doing what a hostile friend would: every request is decided by the
// grants as they stand when it arrives (a deeper "no access" holds after a
// listing; a revoked, narrowed or moved-away grant counts at once in an open
// session); the owner's root and recycle objects and groups are never a
// friend's; no move puts a group below itself; a write whose second
// statement fails keeps nothing of the first; a header list in a mode other
// than paging or lookup answers the request record alone.
#include <unistd.h>

#include <functional>

#include "codec/object_codec.h"
#include "crypto/checksum31.h"
#include "db/object_tables.h"
#include "db/schema.h"
#include "db/sql_runner.h"
#include "db_server_helpers.h"
#include "object_wire_helpers.h"
#include "protocol/object_records.h"
#include "session_client.h"

namespace {

constexpr uint64_t kPc = 0x0303030303030303ull;

// The 16 bytes in front of a request into another owner's tree.
std::vector<uint8_t> OwnerPrefix(int64_t owner) {
  std::vector<uint8_t> body;
  Append(body, owner);
  Append(body, int64_t(0));
  return body;
}
// 337 (owner 0) or 399 into `owner`'s tree, one record per head.
std::vector<uint8_t> ObjectWrite(const std::vector<std::pair<tagObjHead, std::vector<uint8_t>>>& records,
                                 int64_t owner = 0) {
  std::vector<uint8_t> body;
  for (const auto& [head, data] : records) {
    if (owner) {
      std::vector<uint8_t> prefix = OwnerPrefix(owner);
      body.insert(body.end(), prefix.begin(), prefix.end());
    }
    Append(body, head);
    body.insert(body.end(), data.begin(), data.end());
  }
  return body;
}
// 335 (owner 0) or 403 into `owner`'s tree.
std::vector<uint8_t> GroupWrite(const tagObjGroup& g, int64_t owner = 0) {
  std::vector<uint8_t> body = owner ? OwnerPrefix(owner) : std::vector<uint8_t>();
  Append(body, g);
  return body;
}
// 335 with a member list.
std::vector<uint8_t> GroupWriteWith(const tagObjGroup& g, const std::vector<tagGroupItem>& items) {
  std::vector<uint8_t> body = GroupWrite(g);
  for (const tagGroupItem& item : items) Append(body, item);
  return body;
}
// 343 with one ref, into `owner`'s tree when given.
std::vector<uint8_t> Delete(int64_t parent, int64_t id, int type, int64_t owner = 0) {
  std::vector<uint8_t> body;
  Append(body, tagObjRef{parent, id, type, {}});
  if (owner) Append(body, owner);
  return body;
}
// An owner and ids (333 with nParam 2, 329 with nParam 1, 331, 405).
std::vector<uint8_t> OwnerAnd(int64_t owner, std::initializer_list<int64_t> ids) {
  std::vector<uint8_t> body;
  Append(body, owner);
  for (int64_t id : ids) Append(body, id);
  return body;
}
std::vector<uint8_t> HeaderList(int64_t group, int32_t mode, int64_t owner,
                                std::initializer_list<int64_t> ids = {}) {
  std::vector<uint8_t> body;
  Append(body, tagHdrListReq{group, mode, -1, 0, 100, owner});
  for (int64_t id : ids) Append(body, id);
  return body;
}

// One client. A database command answers before any later command of the
// same session is handled, so a time request sent behind it fences its
// replies: what came before the time answer is all it will ever say.
class Peer {
 public:
  explicit Peer(KmClient& client) : c_(client) {}

  std::vector<ClientPacket> Ask(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body) {
    std::vector<ClientPacket> replies;
    if (!c_.Send(cmd, param, body.data(), body.size()) || !c_.Send(CMD_GET_TIME, 0)) return replies;
    while (auto packet = c_.Receive()) {
      if (packet->head.nCmd == CMD_GET_TIME_REPLY) break;
      if (packet->head.nCmd == cmd + 1) replies.push_back(*packet);
    }
    return replies;
  }
  bool Answered(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body) {
    return !Ask(cmd, param, body).empty();
  }
  // The id a write reply names first, 0 without a reply.
  int64_t Written(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body) {
    std::vector<ClientPacket> replies = Ask(cmd, param, body);
    return replies.empty() ? 0 : At<int64_t>(replies[0].body, 0);
  }
  // An object written by its owner; its id.
  int64_t PutObject(int64_t id, int64_t parent, int type, const std::string& name,
                    const std::vector<uint8_t>& data) {
    return Written(CMD_SET_OBJ_DATA, 1, ObjectWrite({{Head(id, parent, type, name, data), data}}));
  }
  // A group with its folder object, written by its owner; its id.
  int64_t MakeGroup(int64_t id, int64_t parent, const std::string& name) {
    int64_t written = PutObject(id, parent, kFolderObjectType, name, Folder(name));
    if (written == 0) return 0;
    return Written(CMD_SET_OBJ_GROUP_DATA, 0, GroupWrite(Group(written, parent, name)));
  }
  // 393: the owner grants `flag` on `group` to `friend_id`.
  bool Grant(int64_t group, int64_t friend_id, int32_t flag) {
    std::vector<uint8_t> body;
    Append(body, group);
    Append(body, friend_id);
    Append(body, flag);
    Append(body, int32_t(0));
    return Answered(CMD_SET_USER_OBJ_SHARE, 0, body);
  }

 private:
  KmClient& c_;
};

class ObjectShareServiceTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    base_ = 2000000 + (getpid() % 50000) * 10;
    friend_id_ = base_ + 1;
    server_.AddSettings(DatabaseSettingsJson(config_));
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    ASSERT_TRUE(EnsureSchema(db_)) << db_.Error();
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(AddUserAccount(db_, base_ + i, "rights" + std::to_string(base_ + i), kPc)) << db_.Error();
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(LogInUserWhenDatabaseIsUp(i == 0 ? owner_client_ : friend_client_, server_.port(),
                                            "rights" + std::to_string(base_ + i), base_ + i, kPc))
          << "no user login";
    Clean();
    ASSERT_FALSE(owner_.Ask(CMD_GET_SRV_OBJ_LIMIT, 0, {}).empty());  // makes the object tables
    BuildTree();
  }
  void TearDown() override {
    Clean();
    db_.Query("delete from user where id in " + Users());
  }
  std::string Users() const { return "(" + std::to_string(base_) + "," + std::to_string(friend_id_) + ")"; }
  void Clean() {
    for (const char* table : {"user_obj_0", "user_obj_group_0", "user_objgrp_share"})
      db_.Query(std::string("delete from ") + table + " where userid in " + Users());
  }

  // The owner's tree: Root(1) / G / H / K, objects og in G and oh in H.
  void BuildTree() {
    ASSERT_EQ(owner_.MakeGroup(kRootGroupId, 0, "Root"), kRootGroupId);
    g_ = owner_.MakeGroup(0, kRootGroupId, "G");
    ASSERT_GE(g_, kFirstObjectId);
    h_ = owner_.MakeGroup(0, g_, "H");
    ASSERT_GE(h_, kFirstObjectId);
    k_ = owner_.MakeGroup(0, h_, "K");
    ASSERT_GE(k_, kFirstObjectId);
    og_ = owner_.PutObject(0, g_, 7, "og", {1, 2, 3});
    oh_ = owner_.PutObject(0, h_, 7, "oh", {4, 5, 6});
    ASSERT_GE(og_, kFirstObjectId);
    ASSERT_GE(oh_, kFirstObjectId);
  }

  std::string Text(const std::string& sql) {
    SqlRows rows(db_, sql);
    for (const SqlRow& row : rows) return row.Str(0);
    return "";
  }
  // A column of the owner's object row, "" without a row.
  std::string ObjectColumn(int64_t id, const std::string& column) {
    return Text("select " + column + " from user_obj_0 where userid=" + std::to_string(base_) +
                " and uoid=" + std::to_string(id));
  }
  std::string GroupColumn(int64_t id, const std::string& column) {
    return Text("select " + column + " from user_obj_group_0 where userid=" + std::to_string(base_) +
                " and uoid=" + std::to_string(id));
  }
  // Where the tree stands: every group row's and object row's parent.
  std::string TreeShape() {
    return Text("select group_concat(concat(t,uoid,'>',uoparentid,'/',delflag) order by t,uoid) from (" +
                std::string("select 'g' t,uoid,uoparentid,0 delflag from user_obj_group_0 where userid=") +
                std::to_string(base_) +
                " union all select 'o' t,uoid,uoparentid,delflag from user_obj_0 where userid=" +
                std::to_string(base_) + ") x");
  }
  // The friend's 399 of og under a new name (and payload: a payload with
  // the stored checksum would only restore); true when it was answered.
  bool FriendRewritesOg(const std::string& name) {
    std::vector<uint8_t> data(name.begin(), name.end());
    return friend_.Written(CMD_SET_OBJ_SHARE_DATA, 1,
                           ObjectWrite({{Head(og_, g_, 7, name, data), data}}, base_)) == og_;
  }
  bool FriendReads(int64_t id) { return friend_.Answered(CMD_GET_OBJ_DATA, 2, OwnerAnd(base_, {id})); }
  // What a friend's client does before it works in a shared group: the
  // list of shared groups, then the group's headers.
  void FriendListsG() {
    ASSERT_FALSE(friend_.Ask(CMD_GET_OBJ_SHARE_LIST, 0, OwnerAnd(base_, {})).empty());
    ASSERT_FALSE(friend_.Ask(CMD_GET_OBJ_DATA_HDR_LIST, 0, HeaderList(g_, 1, base_)).empty());
  }

  int64_t base_ = 0, friend_id_ = 0;
  int64_t g_ = 0, h_ = 0, k_ = 0, og_ = 0, oh_ = 0;
  ServerProcess server_;
  KmClient owner_client_, friend_client_;
  Peer owner_{owner_client_}, friend_{friend_client_};
};

// G is shared with every right, H inside it set to "no access": after the
// friend lists G's headers, nothing of H is theirs to read, write or delete.
TEST_F(ObjectShareServiceTest, ADeeperNoAccessHoldsAfterAListingOfTheGrantedGroup) {
  ASSERT_TRUE(owner_.Grant(g_, friend_id_, kShareAll));
  ASSERT_TRUE(owner_.Grant(h_, friend_id_, 0));  // stored as "no access"
  FriendListsG();
  const std::vector<uint8_t> mark = {7, 7};
  const struct {
    const char* what;
    uint16_t cmd;
    int32_t param;
    std::vector<uint8_t> body;
    bool answered;
  } cases[] = {
      {"an object of G", CMD_GET_OBJ_DATA, 2, OwnerAnd(base_, {og_}), true},
      {"an object of H", CMD_GET_OBJ_DATA, 2, OwnerAnd(base_, {oh_}), false},
      {"H's folder object", CMD_GET_OBJ_DATA, 2, OwnerAnd(base_, {h_}), false},
      {"K's record, below H", CMD_GET_OBJ_GROUP_INFO, 1, OwnerAnd(base_, {k_}), false},
      {"H's record", CMD_GET_OBJ_GROUP_INFO, 1, OwnerAnd(base_, {h_}), false},
      {"H's member list", CMD_GET_OBJ_GROUP_DATA, 0, OwnerAnd(base_, {h_}), false},
      {"H's headers", CMD_GET_OBJ_DATA_HDR_LIST, 0, HeaderList(h_, 1, base_), false},
      {"H's path", CMD_GET_USER_OBJ_PATH, 0, OwnerAnd(base_, {h_}), false},
      {"a new object in H", CMD_SET_OBJ_SHARE_DATA, 1,
       ObjectWrite({{Head(0, h_, 7, "x", mark), mark}}, base_), false},
      {"rewriting oh", CMD_SET_OBJ_SHARE_DATA, 1, ObjectWrite({{Head(oh_, h_, 7, "x", mark), mark}}, base_),
       false},
      {"rewriting H's group record", CMD_SET_OBJ_SHARE_GROUP, 0, GroupWrite(Group(h_, g_, "x"), base_),
       false},
      {"deleting oh", CMD_DEL_OBJ, 0, Delete(h_, oh_, 7, base_), false},
      {"deleting H from G", CMD_DEL_OBJ, 0, Delete(g_, h_, kFolderObjectType, base_), false},
  };
  const std::string before = TreeShape();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(friend_.Answered(c.cmd, c.param, c.body), c.answered);
  }
  EXPECT_EQ(TreeShape(), before);
  EXPECT_EQ(ObjectColumn(oh_, "name"), "oh");
  EXPECT_EQ(GroupColumn(h_, "name"), "H");
}

// The friend reads and writes og in G in an open session; then the owner
// changes the grant and the very next request of that session follows it.
TEST_F(ObjectShareServiceTest, ARevokedOrNarrowedGrantCountsAtTheNextRequest) {
  const struct {
    const char* what;
    std::function<void()> change;
    bool reads;
    bool writes;
  } cases[] = {
      {"set to no access", [&] { ASSERT_TRUE(owner_.Grant(g_, friend_id_, 0)); }, false, false},
      {"grant removed",
       [&] {
         std::vector<uint8_t> body = OwnerAnd(g_, {0, friend_id_});
         ASSERT_TRUE(owner_.Answered(CMD_DEL_USER_OBJ_SHARE, 0, body));
       },
       false, false},
      {"narrowed to reading", [&] { ASSERT_TRUE(owner_.Grant(g_, friend_id_, kShareRead)); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db_.Query("delete from user_objgrp_share where userid=" + std::to_string(base_));
    ASSERT_TRUE(owner_.Grant(g_, friend_id_, kShareRead | kShareWrite));
    FriendListsG();
    ASSERT_TRUE(FriendReads(og_));
    ASSERT_TRUE(FriendRewritesOg("before"));
    c.change();
    EXPECT_EQ(FriendReads(og_), c.reads);
    EXPECT_EQ(FriendRewritesOg("after"), c.writes);
    EXPECT_EQ(ObjectColumn(og_, "name"), c.writes ? "after" : "before");
  }

  // A group the owner moves out of the granted one is out of reach at once.
  db_.Query("delete from user_objgrp_share where userid=" + std::to_string(base_));
  ASSERT_TRUE(owner_.Grant(g_, friend_id_, kShareRead));
  const int64_t moved = owner_.MakeGroup(0, g_, "Moved");
  ASSERT_GE(moved, kFirstObjectId);
  const int64_t inside = owner_.PutObject(0, moved, 7, "inside", {1});
  FriendListsG();
  ASSERT_TRUE(FriendReads(inside));
  ASSERT_FALSE(
      owner_.Ask(CMD_SET_OBJ_GROUP_DATA, 0, GroupWrite(Group(moved, kRootGroupId, "Moved"))).empty());
  EXPECT_EQ(GroupColumn(moved, "uoparentid"), "1");
  EXPECT_FALSE(FriendReads(inside));
}

// With every right on G, the friend still never touches the owner's root or
// recycle objects and groups, never writes into them, and never makes a
// group its own ancestor.
TEST_F(ObjectShareServiceTest, AFriendNeverWritesTheReservedObjectsAndGroups) {
  ASSERT_TRUE(owner_.Grant(g_, friend_id_, kShareAll));
  // The recycle bin's folder object, as a client keeps it beside the root's.
  const std::vector<uint8_t> bin = Folder("Bin");
  ASSERT_EQ(owner_.PutObject(kRecycleGroupId, kRootGroupId, kFolderObjectType, "Bin", bin), kRecycleGroupId);
  ASSERT_TRUE(
      db_.Query("update user_obj_0 set uoparentid=0 where userid=" + std::to_string(base_) + " and uoid=9"));
  ASSERT_FALSE(owner_.Ask(CMD_DEL_OBJ, 0, Delete(g_, og_, 7)).empty());  // makes the recycle group row
  ASSERT_EQ(owner_.PutObject(og_, g_, 7, "og", {1, 2, 3}), og_);         // and brings og back
  FriendListsG();
  const std::vector<uint8_t> root = Folder("Root"), mark = {5};
  const struct {
    const char* what;
    uint16_t cmd;
    int32_t param;
    std::vector<uint8_t> body;
  } cases[] = {
      {"the root's folder object under G", CMD_SET_OBJ_SHARE_DATA, 1,
       ObjectWrite({{Head(kRootGroupId, g_, kFolderObjectType, "mine", root), root}}, base_)},
      {"the root's folder object in place", CMD_SET_OBJ_SHARE_DATA, 1,
       ObjectWrite({{Head(kRootGroupId, 0, kFolderObjectType, "mine", root), root}}, base_)},
      {"the recycle bin's folder object under G", CMD_SET_OBJ_SHARE_DATA, 1,
       ObjectWrite({{Head(kRecycleGroupId, g_, kFolderObjectType, "mine", bin), bin}}, base_)},
      {"a new object in the root", CMD_SET_OBJ_SHARE_DATA, 1,
       ObjectWrite({{Head(0, kRootGroupId, 7, "x", mark), mark}}, base_)},
      {"a new object in the recycle group", CMD_SET_OBJ_SHARE_DATA, 1,
       ObjectWrite({{Head(0, kRecycleGroupId, 7, "x", mark), mark}}, base_)},
      {"a new object in group 0", CMD_SET_OBJ_SHARE_DATA, 1,
       ObjectWrite({{Head(0, 0, 7, "x", mark), mark}}, base_)},
      {"the root group under G", CMD_SET_OBJ_SHARE_GROUP, 0,
       GroupWrite(Group(kRootGroupId, g_, "mine"), base_)},
      {"the root group refreshed", CMD_SET_OBJ_SHARE_GROUP, 3,
       GroupWrite(Group(kRootGroupId, 0, "mine"), base_)},
      {"the recycle group under G", CMD_SET_OBJ_SHARE_GROUP, 1,
       GroupWrite(Group(kRecycleGroupId, g_, "mine"), base_)},
      {"a new group in the root", CMD_SET_OBJ_SHARE_GROUP, 0, GroupWrite(Group(0, kRootGroupId, "x"), base_)},
      {"H below its own child K", CMD_SET_OBJ_SHARE_GROUP, 1, GroupWrite(Group(h_, k_, "H"), base_)},
      {"H below itself", CMD_SET_OBJ_SHARE_GROUP, 1, GroupWrite(Group(h_, h_, "H"), base_)},
      {"deleting the root", CMD_DEL_OBJ, 0, Delete(g_, kRootGroupId, kFolderObjectType, base_)},
      {"deleting the recycle group", CMD_DEL_OBJ, 0, Delete(g_, kRecycleGroupId, kFolderObjectType, base_)},
  };
  const std::string before = TreeShape();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(friend_.Answered(c.cmd, c.param, c.body));
  }
  EXPECT_EQ(TreeShape(), before);
  EXPECT_EQ(ObjectColumn(kRootGroupId, "name"), "Root");
  EXPECT_EQ(ObjectColumn(kRecycleGroupId, "name"), "Bin");
  EXPECT_EQ(GroupColumn(kRootGroupId, "name"), "Root");
  // What the grant does allow still works.
  EXPECT_GE(
      friend_.Written(CMD_SET_OBJ_SHARE_DATA, 1, ObjectWrite({{Head(0, h_, 7, "x", mark), mark}}, base_)),
      kFirstObjectId);
  EXPECT_TRUE(friend_.Answered(CMD_SET_OBJ_SHARE_GROUP, 1, GroupWrite(Group(k_, h_, "K2"), base_)));
}

// Whichever command tries it, a group never lands at or below itself.
TEST_F(ObjectShareServiceTest, NoMovePutsAGroupBelowItself) {
  const std::vector<uint8_t> root = Folder("Root"), g_folder = Folder("G");
  const struct {
    const char* what;
    uint16_t cmd;
    int32_t param;
    std::vector<uint8_t> body;
  } cases[] = {
      {"G moved below its grandchild", CMD_SET_OBJ_GROUP_DATA, 0, GroupWrite(Group(g_, k_, "G"))},
      {"G moved below itself", CMD_SET_OBJ_GROUP_DATA, 0, GroupWrite(Group(g_, g_, "G"))},
      {"G's row rewritten below its child", CMD_SET_OBJ_GROUP_DATA, 1, GroupWrite(Group(g_, h_, "G"))},
      {"the root's row rewritten below G", CMD_SET_OBJ_GROUP_DATA, 0,
       GroupWrite(Group(kRootGroupId, g_, "Root"))},
      {"the root's folder object under G", CMD_SET_OBJ_DATA, 1,
       ObjectWrite({{Head(kRootGroupId, g_, kFolderObjectType, "Root", root), root}})},
      {"G's folder object under its child", CMD_SET_OBJ_DATA, 1,
       ObjectWrite({{Head(g_, h_, kFolderObjectType, "G", g_folder), g_folder}})},
  };
  const std::string before = TreeShape();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(owner_.Answered(c.cmd, c.param, c.body));
    EXPECT_EQ(TreeShape(), before);
  }
  // A move elsewhere still happens.
  EXPECT_TRUE(owner_.Answered(CMD_SET_OBJ_GROUP_DATA, 0, GroupWrite(Group(k_, g_, "K"))));
  EXPECT_EQ(GroupColumn(k_, "uoparentid"), std::to_string(g_));
  EXPECT_EQ(ObjectColumn(k_, "uoparentid"), std::to_string(g_));
}

// A trigger that fails the second statement of a write: nothing of the
// first stays and no success is reported.
class FailingTrigger {
 public:
  FailingTrigger(MysqlConnection& db, const std::string& name, const std::string& when,
                 const std::string& table, const std::string& condition)
      : db_(db), name_(name) {
    db_.Query("drop trigger if exists " + name_);
    ok_ = db_.Query("create trigger " + name_ + " " + when + " on " + table + " for each row begin if " +
                    condition +
                    " then signal sqlstate '45000' set message_text='refused by the test'; end if; end");
  }
  ~FailingTrigger() { db_.Query("drop trigger if exists " + name_); }
  bool ok() const { return ok_; }

 private:
  MysqlConnection& db_;
  std::string name_;
  bool ok_ = false;
};

// Each case makes a later statement of a write fail and checks that the
// first one's change is gone and no success was reported; the same request
// then goes through once the trigger is dropped, so the case did reach the
// failing statement.
TEST_F(ObjectShareServiceTest, AWriteWhoseLaterStatementFailsKeepsNothing) {
  const std::string owner = std::to_string(base_);
  // H lists K, so that deleting K first rewrites H's list.
  std::vector<uint8_t> h_with_k = GroupWrite(Group(h_, g_, "H"));
  Append(h_with_k, tagGroupItem{k_, 0, 0, 30, {}});
  ASSERT_FALSE(owner_.Ask(CMD_SET_OBJ_GROUP_DATA, 0, h_with_k).empty());
  ASSERT_EQ(GroupColumn(h_, "datalen"), "20");
  // og in the recycle group with the recycle counters current, to restore.
  ASSERT_FALSE(owner_.Ask(CMD_DEL_OBJ, 0, Delete(g_, og_, 7)).empty());
  ASSERT_FALSE(owner_.Ask(CMD_GET_OBJ_GROUP_INFO, 0, OwnerAnd(kRecycleGroupId, {})).empty());
  ASSERT_EQ(GroupColumn(kRecycleGroupId, "md5"), "2");
  const std::vector<uint8_t> og_data = {1, 2, 3}, mark = {8};
  // A grant row of a group that no longer exists, for the grant's clean-up.
  ASSERT_TRUE(db_.Query("insert into user_objgrp_share values (" + owner + ",424242," +
                        std::to_string(friend_id_) + ",1)"));
  std::vector<uint8_t> grant;
  Append(grant, g_);
  Append(grant, friend_id_);
  Append(grant, kShareRead);
  Append(grant, int32_t(0));

  const std::string mine = "NEW.userid=" + owner;
  const struct {
    const char* what;
    std::string when, table, condition;
    uint16_t cmd;
    int32_t param;
    std::vector<uint8_t> body;
    std::string check;  // what the first statement changes
  } cases[] = {
      {"two objects: the second cannot be inserted", "before insert", "user_obj_0",
       mine + " and NEW.name='second'", CMD_SET_OBJ_DATA, 2,
       ObjectWrite({{Head(7770, g_, 7, "first", mark), mark}, {Head(7771, g_, 7, "second", mark), mark}}),
       "select count(*) from user_obj_0 where userid=" + owner + " and uoid in (7770,7771)"},
      {"restoring og: the recycle counters cannot be marked", "before update", "user_obj_group_0",
       mine + " and NEW.uoid=9", CMD_SET_OBJ_DATA, 1,
       ObjectWrite({{Head(og_, g_, 7, "og", og_data), og_data}}),
       "select concat(uoparentid,'/',delflag) from user_obj_0 where userid=" + owner +
           " and uoid=" + std::to_string(og_)},
      {"deleting K: H's list and K's folder object change, K's group row cannot go", "before delete",
       "user_obj_group_0", "OLD.userid=" + owner, CMD_DEL_OBJ, 0, Delete(h_, k_, kFolderObjectType),
       "select concat(o.uoparentid,'/',o.delflag,'/',g.datalen) from user_obj_0 o, user_obj_group_0 g where "
       "o.userid=" +
           owner + " and o.uoid=" + std::to_string(k_) + " and g.userid=" + owner +
           " and g.uoid=" + std::to_string(h_)},
      {"moving H: its folder object moves, its group row cannot", "before update", "user_obj_group_0",
       mine + " and NEW.uoparentid<>OLD.uoparentid", CMD_SET_OBJ_GROUP_DATA, 0,
       GroupWrite(Group(h_, kRootGroupId, "H")),
       "select uoparentid from user_obj_0 where userid=" + owner + " and uoid=" + std::to_string(h_)},
      {"granting G: the stale grants cannot be dropped", "before delete", "user_objgrp_share",
       "OLD.userid=" + owner, CMD_SET_USER_OBJ_SHARE, 0, grant,
       "select group_concat(uoid) from user_objgrp_share where userid=" + owner},
      {"re-sending og under a new name: the update cannot be stored", "before update", "user_obj_0",
       mine + " and NEW.name='renamed'", CMD_SET_OBJ_DATA, 1,
       ObjectWrite({{Head(og_, g_, 7, "renamed", mark), mark}}),
       "select name from user_obj_0 where userid=" + owner + " and uoid=" + std::to_string(og_)},
      // (Last: the merge recycles what G's list does not name.)
      {"merging an entry into G: the merged list cannot be stored", "before update", "user_obj_group_0",
       mine + " and NEW.uoid=" + std::to_string(g_) + " and NEW.datalen<>OLD.datalen", CMD_SET_OBJ_GROUP_DATA,
       2, GroupWriteWith(Group(g_, kRootGroupId, "G"), {tagGroupItem{7772, 0, 0, 7, {}}}),
       "select datalen from user_obj_group_0 where userid=" + owner + " and uoid=" + std::to_string(g_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Text(c.check);
    {
      FailingTrigger trigger(db_, "kmap_fail_" + std::to_string(getpid()), c.when, c.table, c.condition);
      ASSERT_TRUE(trigger.ok()) << db_.Error();
      EXPECT_FALSE(owner_.Answered(c.cmd, c.param, c.body)) << "no success reply";
      EXPECT_EQ(Text(c.check), before) << c.check;
    }
    EXPECT_TRUE(owner_.Answered(c.cmd, c.param, c.body)) << "without the trigger";
    EXPECT_NE(Text(c.check), before) << c.check;
  }
}

// 341 places rows in paging mode (1) and lookup mode (0) only; any other
// mode answers with the 32-byte request record alone.
TEST_F(ObjectShareServiceTest, AHeaderListInAnotherModeAnswersTheRecordAlone) {
  const struct {
    int32_t mode;
    size_t rows;
  } cases[] = {{0, 2}, {1, 2 /* og and H's folder object */}, {2, 0}, {-1, 0}, {7, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<uint8_t> body = HeaderList(g_, c.mode, 0, {og_, h_});
    std::vector<ClientPacket> replies = owner_.Ask(CMD_GET_OBJ_DATA_HDR_LIST, 0, body);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body.size(), sizeof(tagHdrListReq) + c.rows * sizeof(tagObjHead));
    EXPECT_EQ(At<int32_t>(replies[0].body, 8), c.mode) << "the request record comes back";
  }
}

}  // namespace
