// The grant commands against private share tables: what is stored for a
// flag of 0, what the lists show, which requests end without a reply, and
// which groups the shared-group list shows to the owner and to a friend.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/object_share.h"
#include "object_fixture.h"
#include "protocol/attachment_records.h"

namespace {

class ShareCommandsTest : public ObjectStoreTest {
 protected:
  std::vector<tagAttaShare> AttaShares() {
    DbReply reply = Do(CMD_GET_OBJ_ATTA_SHARE, {});
    EXPECT_EQ(reply.packets.size(), 1u);
    if (reply.packets.size() != 1) return {};
    EXPECT_EQ(reply.packets[0].cmd, CMD_GET_OBJ_ATTA_SHARE_REPLY);
    std::vector<tagAttaShare> shares = Records<tagAttaShare>(reply.packets[0]);
    EXPECT_EQ(reply.packets[0].param, int32_t(shares.size()));
    return shares;
  }
  int64_t StoredFlag(const std::string& table, int64_t friend_id, const std::string& extra = "") {
    return Number("select shareflag from " + table + " where userid=" + std::to_string(kOwner) +
                  " and fndid=" + std::to_string(friend_id) + extra);
  }
  std::vector<uint8_t> GroupGrant(int64_t group, int64_t friend_id, int32_t flag) {
    std::vector<uint8_t> body;
    Append(body, group);
    Append(body, friend_id);
    Append(body, flag);
    Append(body, int32_t(0));
    return body;
  }
  // 397 as `requester` for `owner`'s shares: group id and flag byte per record.
  std::vector<std::pair<int64_t, int>> SharedGroups(int64_t owner, int64_t requester) {
    std::vector<uint8_t> body;
    Append(body, owner);
    DbReply reply = Do(CMD_GET_OBJ_SHARE_LIST, body, 0, requester);
    EXPECT_EQ(reply.packets.size(), 1u);
    std::vector<std::pair<int64_t, int>> groups;
    if (reply.packets.size() != 1) return groups;
    for (const tagObjGroup& g : Records<tagObjGroup>(reply.packets[0]))
      groups.push_back({g.uoid, g.shareflag});
    std::sort(groups.begin(), groups.end());
    return groups;
  }
};

TEST_F(ShareCommandsTest, AttachmentGrantsStoreNoAccessForFlagZero) {
  std::vector<uint8_t> body;
  Append(body, tagAttaShare{kFriend, 0, {}});
  Append(body, tagAttaShare{7001, kShareRead | kShareWrite, {}});
  DbReply reply = Do(CMD_SET_OBJ_ATTA_SHARE, body);
  ASSERT_EQ(reply.packets.size(), 1u);
  EXPECT_EQ(reply.packets[0].cmd, CMD_SET_OBJ_ATTA_SHARE_REPLY);
  EXPECT_EQ(StoredFlag("user_atta_share", kFriend), kShareDenied);
  std::vector<tagAttaShare> shares = AttaShares();
  ASSERT_EQ(shares.size(), 2u);
  for (const tagAttaShare& s : shares)
    EXPECT_EQ(s.flag, s.friend_id == kFriend ? 0 : kShareRead | kShareWrite);
  EXPECT_EQ(AttaShareFlag(db_, kOwner, kFriend), 0);

  // A second grant changes the row; a revocation removes it.
  body.clear();
  Append(body, tagAttaShare{kFriend, kShareRead, {}});
  ASSERT_EQ(Do(CMD_SET_OBJ_ATTA_SHARE, body).packets.size(), 1u);
  EXPECT_EQ(AttaShareFlag(db_, kOwner, kFriend), kShareRead);
  body.clear();
  Append(body, int64_t(7001));
  ASSERT_EQ(Do(CMD_DEL_OBJ_ATTA_SHARE, body).packets.size(), 1u);
  shares = AttaShares();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].friend_id, kFriend);
}

// Counts outside 1 to 999 end without a reply and store nothing.
TEST_F(ShareCommandsTest, GrantListsOutsideTheirCountsGetNoReply) {
  const struct {
    uint16_t cmd;
    size_t length;
  } cases[] = {
      {CMD_SET_OBJ_ATTA_SHARE, 0},         {CMD_SET_OBJ_ATTA_SHARE, 15},
      {CMD_SET_OBJ_ATTA_SHARE, 16 * 1000}, {CMD_DEL_OBJ_ATTA_SHARE, 7},
      {CMD_DEL_OBJ_ATTA_SHARE, 8 * 1000},  {CMD_DEL_USER_OBJ_SHARE, 16},
      {CMD_DEL_USER_OBJ_SHARE, 23},        {CMD_DEL_USER_OBJ_SHARE, 16 + 8 * 1000},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> body(c.length, 0);
    if (c.cmd == CMD_SET_OBJ_ATTA_SHARE)
      for (size_t at = 0; at + 16 <= body.size(); at += 16) body[at] = 1;  // friend 1, flag 0
    EXPECT_TRUE(Do(c.cmd, body).packets.empty()) << c.cmd << " with " << c.length << " bytes";
  }
  EXPECT_EQ(Number("select count(*) from user_atta_share"), 0);
}

TEST_F(ShareCommandsTest, GroupGrantsSpareTheRootAndDropDeletedGroups) {
  MakeRoot();
  MakeGroup(2000, kRootGroupId, "Shared");
  MakeGroup(2001, kRootGroupId, "Gone");
  for (int64_t group : {int64_t(0), kRootGroupId})
    EXPECT_TRUE(Do(CMD_SET_USER_OBJ_SHARE, GroupGrant(group, kFriend, kShareRead)).packets.empty()) << group;
  EXPECT_EQ(Number("select count(*) from user_objgrp_share"), 0);

  ASSERT_EQ(Do(CMD_SET_USER_OBJ_SHARE, GroupGrant(2000, kFriend, 0)).packets.size(), 1u);
  ASSERT_EQ(Do(CMD_SET_USER_OBJ_SHARE, GroupGrant(2000, 7001, kShareAll)).packets.size(), 1u);
  ASSERT_EQ(Do(CMD_SET_USER_OBJ_SHARE, GroupGrant(2001, kFriend, kShareRead)).packets.size(), 1u);
  EXPECT_EQ(StoredFlag("user_objgrp_share", kFriend, " and uoid=2000"), kShareDenied);

  std::vector<uint8_t> which;
  Append(which, int64_t(2000));
  Append(which, int64_t(0));
  DbReply friends = Do(CMD_GET_USER_OBJ_SHARE, which);
  ASSERT_EQ(friends.packets.size(), 1u);
  std::vector<tagObjShare> shares = Records<tagObjShare>(friends.packets[0]);
  ASSERT_EQ(shares.size(), 2u);
  for (const tagObjShare& s : shares) EXPECT_EQ(s.flag, s.friend_id == kFriend ? 0 : kShareAll);

  // The group goes; the owner's next grant takes its grants along.
  ASSERT_TRUE(db_.Query("delete from user_obj_group_0 where uoid=2001"));
  ASSERT_EQ(Do(CMD_SET_USER_OBJ_SHARE, GroupGrant(2000, 7002, kShareRead)).packets.size(), 1u);
  EXPECT_EQ(Number("select count(*) from user_objgrp_share where uoid=2001"), 0);

  // A revocation echoes the group and removes only the listed friends.
  std::vector<uint8_t> revoke = which;
  Append(revoke, int64_t(7001));
  Append(revoke, int64_t(7002));
  DbReply revoked = Do(CMD_DEL_USER_OBJ_SHARE, revoke);
  ASSERT_EQ(revoked.packets.size(), 1u);
  EXPECT_EQ(revoked.packets[0].body, which);
  EXPECT_EQ(Number("select count(*) from user_objgrp_share where uoid=2000"), 1);
}

// The friend's own row wins over the default row; a group without the read
// bit (or without a group row) is not listed; the owner sees every shared
// group with all rights.
TEST_F(ShareCommandsTest, SharedGroupListsForTheFriendAndTheOwner) {
  MakeRoot();
  for (int64_t id : {2000, 2001, 2002, 2003}) MakeGroup(id, kRootGroupId, "G" + std::to_string(id));
  Grant(2000, 0, kShareRead);  // everybody reads, but this friend is denied
  Grant(2000, kFriend, kShareDenied);
  Grant(2001, 0, kShareRead);  // everybody reads
  Grant(2002, kFriend, kShareRead | kShareWrite);
  Grant(2003, kFriend, kShareWrite);  // no read bit
  Grant(2999, kFriend, kShareRead);   // no such group
  Grant(2003, 7001, kShareRead);

  using Groups = std::vector<std::pair<int64_t, int>>;
  Groups seen = SharedGroups(kOwner, kFriend);
  EXPECT_EQ(seen, (Groups{{2001, kShareRead}, {2002, kShareRead | kShareWrite}}));

  Groups own = SharedGroups(kOwner, kOwner);
  EXPECT_EQ(own, (Groups{{2000, kShareAll}, {2001, kShareAll}, {2002, kShareAll}, {2003, kShareAll}}));
  EXPECT_EQ(SharedGroups(0, kOwner), own) << "0 asks for the requester's own shares";

  // Without the friend's own row the default row lists the group.
  ASSERT_TRUE(
      db_.Query("delete from user_objgrp_share where uoid=2000 and fndid=" + std::to_string(kFriend)));
  seen = SharedGroups(kOwner, kFriend);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::make_pair(int64_t(2000), int(kShareRead))), 1);
}

TEST_F(ShareCommandsTest, SharedGroupListsStopAtOneHundred) {
  MakeRoot();
  for (int64_t id = 3000; id < 3105; ++id) {
    ASSERT_TRUE(db_.Query("insert into user_obj_group_0 values (" + std::to_string(kOwner) + "," +
                          std::to_string(id) + ",1,0,0,0,0,0,0,1,0,'g',0,0,'')"))
        << db_.Error();
    Grant(id, kFriend, kShareRead);
  }
  EXPECT_EQ(SharedGroups(kOwner, kFriend).size(), size_t(kMaxSharedGroups));
}

}  // namespace
