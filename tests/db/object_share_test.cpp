// Another owner's object tree: a friend reaches exactly the granted groups,
// their folder objects and everything below, with the right each command
// needs, checked for every id or ref of a request; refusals send nothing.
// The share lookups, and the grant walk that decides every request afresh.
#include "db/object_share.h"

#include "object_fixture.h"

namespace {

class ObjectShareTest : public ObjectStoreTest {
 protected:
  // The owner's tree: Root(1) / Shared(2000) / Inner(2100), Root / Private(2200);
  // objects 3000 in Shared, 3100 in Inner, 3200 in Private.
  void SetUp() override {
    // The tree below is built only if the base fixture's setup raised no fatal failure.
    ObjectStoreTest::SetUp();
    if (HasFatalFailure()) return;
    MakeRoot();
    MakeGroup(2000, 1, "Shared");
    MakeGroup(2100, 2000, "Inner");
    MakeGroup(2200, 1, "Private");
    // Each write must come back with the id it asked for; the tests below rely on exactly these
    // ids.
    ASSERT_EQ(SetObject(Head(3000, 2000, 7, "s", 1, 2), {1, 2}), 3000);
    ASSERT_EQ(SetObject(Head(3100, 2100, 7, "i", 1, 2), {1, 2}), 3100);
    ASSERT_EQ(SetObject(Head(3200, 2200, 7, "p", 1, 2), {1, 2}), 3200);
    // Shared's record is written again with its member list, object 3000 and Inner 2100. Group
    // sums count from this list: the later sum test expects 2 for Shared.
    ASSERT_EQ(SetGroup(GroupRecord(2000, 1, "Shared"), 0, {Item(3000, 1), Item(2100, 0)}), 2000);
  }

  // The body is the owner id followed by each id in order. OwnerAnd({2000, 2100}) yields owner,
  // 2000, 2100.
  static std::vector<uint8_t> OwnerAnd(std::initializer_list<int64_t> ids, int64_t owner = kOwner) {
    std::vector<uint8_t> body;
    Append(body, owner);
    for (int64_t id : ids) Append(body, id);
    return body;
  }
  // Refused requests send nothing, so any reply packet counts as access granted.
  bool FriendGets(uint16_t cmd, const std::vector<uint8_t>& body, int32_t param = 0) {
    return !Do(cmd, body, param, kFriend).packets.empty();
  }
  std::vector<uint8_t> HeaderList(int64_t group, std::initializer_list<int64_t> ids = {}) {
    // The second field is 1 when no ids follow, giving a plain page of the group. It is 0 when ids
    // are appended, giving a lookup of those ids.
    tagHdrListReq req{group, ids.size() ? 0 : 1, -1, 0, 100, kOwner};
    std::vector<uint8_t> body;
    Append(body, req);
    for (int64_t id : ids) Append(body, id);
    return body;
  }
  // Unlike OwnerAnd, the refs come first and the owner id goes last.
  std::vector<uint8_t> Refs(std::initializer_list<tagObjRef> refs) {
    std::vector<uint8_t> body;
    for (const tagObjRef& ref : refs) Append(body, ref);
    Append(body, kOwner);
    return body;
  }
};

// Both lookups must agree on every case. A nonzero own row wins, 0 falls back to the default row
// under friend id 0, and 128 yields 0 from either row.
TEST_F(ObjectShareTest, LookupsTakeTheFriendsRowThenTheDefault) {
  const struct {
    const char* what;
    std::vector<std::pair<int64_t, int32_t>> rows;  // friend id, flag
    int32_t flag;
  } cases[] = {
      {"no rows", {}, 0},
      {"own row", {{kFriend, 5}}, 5},
      {"default row", {{0, 1}}, 1},
      {"own row wins", {{kFriend, 4}, {0, 1}}, 4},
      {"own 128 denies despite the default", {{kFriend, 128}, {0, 15}}, 0},
      {"own 0 falls back to the default", {{kFriend, 0}, {0, 1}}, 1},
      {"default 128 denies", {{0, 128}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both share tables are emptied before each case, so rows from an earlier case cannot decide
    // the next one.
    ASSERT_TRUE(db_.Query("delete from user_objgrp_share"));
    ASSERT_TRUE(db_.Query("delete from user_atta_share"));
    for (const auto& [fnd, flag] : c.rows) {
      Grant(2000, fnd, flag);
      // The same rows go into the attachment share table for owner 5001, so both lookups see
      // identical input.
      ASSERT_TRUE(db_.Query("insert into user_atta_share values (5001," + std::to_string(fnd) + "," +
                            std::to_string(flag) + ")"));
    }
    EXPECT_EQ(GroupShareFlag(db_, kOwner, kFriend, 2000), c.flag);
    EXPECT_EQ(AttaShareFlag(db_, kOwner, kFriend), c.flag);
  }
}

// Every read command, on a granted group, below it, and outside it.
TEST_F(ObjectShareTest, ReadsReachExactlyTheGrantedSubtree) {
  // Only Shared gets a read grant. Inner is reached through it, while Private and the root stay
  // outside.
  Grant(2000, kFriend, kShareRead);
  std::vector<uint8_t> path_shared = OwnerAnd({2100}), path_private = OwnerAnd({2200});
  const struct {
    const char* what;
    uint16_t cmd;
    std::vector<uint8_t> body;
    int32_t param;
    bool allowed;
  } cases[] = {
      {"group records of the granted group and below", CMD_GET_OBJ_GROUP_INFO, OwnerAnd({2000, 2100}), 1,
       true},
      {"one group record outside", CMD_GET_OBJ_GROUP_INFO, OwnerAnd({2000, 2200}), 1, false},
      {"the root's record", CMD_GET_OBJ_GROUP_INFO, OwnerAnd({1}), 1, false},
      {"member list below", CMD_GET_OBJ_GROUP_DATA, OwnerAnd({2100}), 0, true},
      {"member list outside", CMD_GET_OBJ_GROUP_DATA, OwnerAnd({2200}), 0, false},
      {"the granted folder object and objects below", CMD_GET_OBJ_DATA, OwnerAnd({2000, 3000, 3100}), 2,
       true},
      {"an object outside, first", CMD_GET_OBJ_DATA, OwnerAnd({3200, 3000}), 2, false},
      {"header page of a granted group", CMD_GET_OBJ_DATA_HDR_LIST, HeaderList(2100), 0, true},
      {"header page outside", CMD_GET_OBJ_DATA_HDR_LIST, HeaderList(2200), 0, false},
      {"header lookup reaching outside", CMD_GET_OBJ_DATA_HDR_LIST, HeaderList(2000, {3000, 3200}), 0, false},
      {"header lookup inside", CMD_GET_OBJ_DATA_HDR_LIST, HeaderList(2000, {3000, 3100}), 0, true},
      {"path inside", CMD_GET_USER_OBJ_PATH, path_shared, 0, true},
      {"path outside", CMD_GET_USER_OBJ_PATH, path_private, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FriendGets(c.cmd, c.body, c.param), c.allowed);
  }
  // 333 stops at the first object it may not read: what came before is sent.
  DbReply partial = Do(CMD_GET_OBJ_DATA, OwnerAnd({3000, 3200, 3100}), 2, kFriend);
  ASSERT_EQ(partial.packets.size(), 1u);
  // The single packet's param is 1, for the one object sent before the refusal.
  EXPECT_EQ(partial.packets[0].param, 1);
}

// Each request walks the grant rows as they stand: the nearest row at or
// above the target decides, a "no access" below a grant hides that
// subtree (its folder object included), and a header list grants nothing
// that outlives the rows.
TEST_F(ObjectShareTest, EachRequestWalksTheGrantsAsTheyStand) {
  Grant(2000, kFriend, kShareAll);
  // The deny on Inner sits below the full grant on Shared. Inner's nearest row is the deny, so it
  // decides for Inner and everything under it.
  Grant(2100, kFriend, kShareDenied);
  // A successful header list on Shared comes first. The later cases show it leaves no access
  // behind.
  ASSERT_TRUE(FriendGets(CMD_GET_OBJ_DATA_HDR_LIST, HeaderList(2000)));
  const struct {
    const char* what;
    uint16_t cmd;
    std::vector<uint8_t> body;
    int32_t param;
    bool allowed;
  } denied_below[] = {
      {"an object of the granted group", CMD_GET_OBJ_DATA, OwnerAnd({3000}), 2, true},
      {"an object below the deny", CMD_GET_OBJ_DATA, OwnerAnd({3100}), 2, false},
      {"the denied group's folder object", CMD_GET_OBJ_DATA, OwnerAnd({2100}), 2, false},
      {"the denied group's record", CMD_GET_OBJ_GROUP_INFO, OwnerAnd({2100}), 1, false},
      {"the denied group's member list", CMD_GET_OBJ_GROUP_DATA, OwnerAnd({2100}), 0, false},
      {"the denied group's headers", CMD_GET_OBJ_DATA_HDR_LIST, HeaderList(2100), 0, false},
      {"deleting the denied group from above", CMD_DEL_OBJ, Refs({{2000, 2100, 30, {}}}), 0, false},
  };
  for (const auto& c : denied_below) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FriendGets(c.cmd, c.body, c.param), c.allowed);
  }
  // The refused delete left Inner's group row in place.
  EXPECT_TRUE(GroupRowExists(2100));

  // With the rows deleted, requests that passed above are refused. Each request rereads the rows.
  ASSERT_TRUE(db_.Query("delete from user_objgrp_share"));
  EXPECT_FALSE(FriendGets(CMD_GET_OBJ_GROUP_DATA, OwnerAnd({2000}))) << "the rows are gone";
  EXPECT_FALSE(FriendGets(CMD_GET_OBJ_DATA, OwnerAnd({3000}), 2));
}

// Writes need bit 2, deletes bit 3, each on every record or ref.
TEST_F(ObjectShareTest, WritesAndDeletesNeedTheirBitEverywhere) {
  Grant(2000, kFriend, kShareRead | kShareWrite);
  // Id 0 asks for a new object; the stored id must be at least kFirstObjectId.
  EXPECT_EQ(SetObject(Head(0, 2100, 7, "new", 1, 1), {1}, kFriend, true, kOwner) >= kFirstObjectId, true);
  EXPECT_EQ(SetObject(Head(3000, 2000, 7, "changed", 2, 1), {1}, kFriend, true, kOwner), 3000);
  // A refused write returns 0.
  EXPECT_EQ(SetObject(Head(3200, 2200, 7, "x", 2, 1), {1}, kFriend, true, kOwner), 0) << "outside";
  // The stored parent is checked, not only the named one. 3200 lives in Private, so naming Shared
  // does not help.
  EXPECT_EQ(SetObject(Head(3200, 2000, 7, "x", 2, 1), {1}, kFriend, true, kOwner), 0)
      << "an object stored outside, named under the granted group";
  // The row kept its parent 2200 and name "p".
  EXPECT_EQ(ObjectColumn(3200, "concat(uoparentid,'/',name)"), "2200/p");

  // Several records: one outside refuses the whole request.
  std::vector<uint8_t> body;
  Append(body, kOwner);
  Append(body, int64_t(0));
  // The first record rewrites 3000 inside Shared. The second creates an object in Private, which
  // refuses the whole request.
  Append(body, Head(3000, 2000, 7, "again", 3, 1));
  body.push_back(1);
  Append(body, int64_t(0));
  Append(body, int64_t(0));
  Append(body, Head(0, 2200, 7, "sneak", 3, 1));
  body.push_back(1);
  EXPECT_TRUE(Do(CMD_SET_OBJ_SHARE_DATA, body, 2, kFriend).packets.empty());
  // Name "changed" is the value from the earlier single write, so the refused request's first
  // record was not applied either.
  EXPECT_EQ(ObjectColumn(3000, "name"), "changed") << "nothing of a refused request is written";

  EXPECT_EQ(SetGroup(GroupRecord(2100, 2000, "Inner2"), 0, {}, kFriend, true, kOwner), 2100);
  EXPECT_EQ(SetGroup(GroupRecord(2200, 1, "Mine"), 0, {}, kFriend, true, kOwner), 0) << "a group outside";
  // Moving Inner under Private is refused, and its parent stays 2000.
  EXPECT_EQ(SetGroup(GroupRecord(2100, 2200, "Inner"), 1, {}, kFriend, true, kOwner), 0)
      << "a granted group written under a parent outside";
  EXPECT_EQ(GroupInfo(2100).uoparentid, 2000);

  // No delete right yet.
  EXPECT_FALSE(FriendGets(CMD_DEL_OBJ, Refs({{2000, 3000, 7, {}}}), 0));
  // The full grant adds the delete right, so the refusals that follow come from the refs
  // themselves.
  Grant(2000, kFriend, kShareAll);
  EXPECT_FALSE(FriendGets(CMD_DEL_OBJ, Refs({{2000, 3000, 7, {}}, {2200, 3200, 7, {}}}), 0))
      << "the second ref lies outside";
  // Ref 2000/3200 fails because 3200's stored parent is Private.
  EXPECT_FALSE(FriendGets(CMD_DEL_OBJ, Refs({{2000, 3200, 7, {}}}), 0)) << "a ref naming the wrong parent";
  // Group 9 is the recycle group and group 1 the root; neither may be deleted through a grant.
  EXPECT_FALSE(FriendGets(CMD_DEL_OBJ, Refs({{2000, 9, 0, {}}}), 0)) << "the recycle group";
  EXPECT_FALSE(FriendGets(CMD_DEL_OBJ, Refs({{2000, 1, 0, {}}}), 0)) << "the root";
  EXPECT_EQ(ObjectColumn(3200, "delflag"), "0");
  // No refused delete marked any object of owner 5001.
  EXPECT_EQ(Number("select count(*) from user_obj_0 where userid=5001 and delflag=1"), 0);
  // Both refs lie inside, the second in Inner below Shared, so the request passes.
  EXPECT_TRUE(FriendGets(CMD_DEL_OBJ, Refs({{2000, 3000, 7, {}}, {2100, 3100, 7, {}}}), 0));
  EXPECT_EQ(ObjectColumn(3000, "delflag"), "1");
}

TEST_F(ObjectShareTest, GroupSumsOfAnotherOwnerNeedTheWriteBit) {
  // Counts are zeroed so that only a recompute can raise them.
  ASSERT_TRUE(db_.Query("update user_obj_group_0 set allcnt=0 where userid=5001"));
  // These bodies put the object id first and the owner second, the reverse of OwnerAnd.
  std::vector<uint8_t> outside, inside;
  Append(outside, int64_t(3200));
  Append(outside, kOwner);
  Append(inside, int64_t(3000));
  Append(inside, kOwner);
  Grant(2000, kFriend, kShareRead);
  Do(CMD_UPDATE_OBJ_GROUP_SUM, inside, 0, kFriend);
  // With read only, the recompute did not run.
  EXPECT_EQ(GroupInfo(2000).allcnt, 0) << "read only";
  Grant(2000, kFriend, kShareWrite);
  // 3200 lies in Private, outside the grant, so Private's count stays 0.
  Do(CMD_UPDATE_OBJ_GROUP_SUM, outside, 0, kFriend);
  EXPECT_EQ(GroupInfo(2200).allcnt, 0) << "outside the grant";
  Do(CMD_UPDATE_OBJ_GROUP_SUM, inside, 0, kFriend);
  // Shared's count is 2, from its member list: object 3000 and Inner's folder object.
  EXPECT_EQ(GroupInfo(2000).allcnt, 2) << "3000 and Inner's folder object";
}

}  // namespace
