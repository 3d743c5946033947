// The object store's tree operations against private tables: ids, list
// checksums, member list removal, checksum propagation, the delete modes,
// the recycle counters, totals and the ancestor test.
#include <set>

#include "object_fixture.h"

namespace {

// Each member adds a 16-byte block to the checksummed bytes: its 8 id bytes, then its 4 checksum
// bytes, then its kind at byte 12, with zeros after. The test lays out both blocks by hand and
// checksums all 32 bytes. The second item's kind is 0, so byte 28 stays zero.
TEST(ListChecksum, CountsIdChecksumAndKindOnly) {
  std::vector<tagGroupItem> list = {Item(1000, 0x89ABCDEF, 3, 11), Item(-5, 7, 0, 12)};
  uint8_t expected_bytes[32] = {};
  std::memcpy(expected_bytes, &list[0].id, 8);
  std::memcpy(expected_bytes + 8, &list[0].md5, 4);
  expected_bytes[12] = 3;
  std::memcpy(expected_bytes + 16, &list[1].id, 8);
  std::memcpy(expected_bytes + 24, &list[1].md5, 4);
  const uint32_t expected = Checksum31(expected_bytes, sizeof expected_bytes);
  EXPECT_EQ(ListChecksum(list), expected);
  // An empty list gives 0 and is not hashed as zero bytes.
  EXPECT_EQ(ListChecksum({}), 0u) << "an empty list";

  // Changing the stamp and a reserved byte leaves the expected value, so those fields are outside
  // the 16-byte blocks.
  std::vector<tagGroupItem> other_stamp = list;
  other_stamp[0].stamp = 99;
  other_stamp[1].reserved[2] = 5;
  EXPECT_EQ(ListChecksum(other_stamp), expected) << "stamps and reserved bytes do not count";
  std::vector<tagGroupItem> other_kind = list;
  other_kind[1].kind = 1;
  EXPECT_NE(ListChecksum(other_kind), expected) << "the kind counts";
}

class ObjectTreeTest : public ObjectStoreTest {
 protected:
  // The third argument is the time the tree stamps; TotalsClimbByFolderObjects expects it back as
  // childtime.
  ObjectTree Tree() { return ObjectTree(db_, kOwner, 2000000000); }
};

TEST_F(ObjectTreeTest, AllocatedIdsAreNewAndAtLeast1000) {
  ObjectTree tree = Tree();
  std::set<int64_t> ids;
  for (int i = 0; i < 20; ++i) {
    int64_t id = AllocObjectId(db_, kOwner);
    EXPECT_GE(id, kFirstObjectId);
    ids.insert(id);
  }
  // Twenty distinct ids from twenty calls means no id was handed out twice.
  EXPECT_EQ(ids.size(), 20u);
}

// Members leave the list in order; the folder object's checksum is that of
// the folder re-encoded with the new child count, and the group checksum is
// that XOR the new list checksum.
TEST_F(ObjectTreeTest, RemovingMembersReencodesTheFolder) {
  MakeRoot();
  MakeGroup(2000, 1, "A");
  std::vector<tagGroupItem> list = {Item(3001, 11), Item(3002, 0x90000000u), Item(3003, 33)};
  // The group starts with three members, and 3002 is the one removed below.
  ASSERT_EQ(SetGroup(GroupRecord(2000, 1, "A", 5), 0, list), 2000);
  ObjectTree tree = Tree();

  // 4444 is not in the list, so only 3002 matches; an unmatched reference does not make the call
  // fail.
  tagObjRef refs[] = {{2000, 3002, 7, {}}, {2000, 4444, 7, {}}};
  ASSERT_TRUE(tree.RemoveFromMemberList(2000, refs));
  std::vector<tagGroupItem> left = MemberList(2000);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(int64_t(left[0].id), 3001);
  EXPECT_EQ(int64_t(left[1].id), 3003);
  // Three children less one leaves 2, so the folder re-encoded with child count 2 is the expected
  // folder payload.
  std::vector<uint8_t> expected_folder = FolderPayload("A", 2);
  uint32_t folder_md5 = Checksum31(expected_folder.data(), expected_folder.size());
  EXPECT_EQ(Md5FromSql(std::stoll(ObjectColumn(2000, "md5"))), folder_md5);
  // The group checksum is the folder checksum XOR the checksum of the two remaining members.
  EXPECT_EQ(GroupInfo(2000).md5, folder_md5 ^ ListChecksum(left));

  // Nothing named: the stored list and checksum stay.
  uint32_t before = GroupInfo(2000).md5;
  tagObjRef none[] = {{2000, 9999, 7, {}}};
  EXPECT_TRUE(tree.RemoveFromMemberList(2000, none));
  EXPECT_EQ(GroupInfo(2000).md5, before);
  // Group id 0 is refused outright.
  EXPECT_FALSE(tree.RemoveFromMemberList(0, refs)) << "group 0";
}

// A leaf's checksum climbs through each parent's entry and checksum; depth 1
// stops after one level.
TEST_F(ObjectTreeTest, ChecksumPropagatesUpward) {
  MakeRoot();
  MakeGroup(2000, 1, "A");
  MakeGroup(2100, 2000, "B");
  // The root's entry for A starts at 1 and A's entry for B starts at 2, so each step of
  // propagation shows as a changed entry.
  ASSERT_EQ(SetGroup(GroupRecord(1, 0, "Root", 0x11), 0, {Item(2000, 1)}), 1);
  ASSERT_EQ(SetGroup(GroupRecord(2000, 1, "A", 0x22), 0, {Item(2100, 2)}), 2000);
  ASSERT_EQ(SetGroup(GroupRecord(2100, 2000, "B", 0xF0000001u), 0), 2100);
  // XOR with the list checksum strips the list part, leaving each group's own part; after an entry
  // changes, the expected group checksum is that own part XOR the new list checksum.
  uint32_t root_own = GroupInfo(1).md5 ^ ListChecksum(MemberList(1));
  uint32_t a_own = GroupInfo(2000).md5 ^ ListChecksum(MemberList(2000));

  // Starting at B with depth 1: A's entry takes B's checksum and A's group checksum is recomputed,
  // but the root is not touched.
  Tree().PropagateChecksum(2100, 1);
  EXPECT_EQ(MemberList(2000).at(0).md5, 0xF0000001u);
  EXPECT_EQ(GroupInfo(2000).md5, a_own ^ ListChecksum(MemberList(2000)));
  EXPECT_EQ(MemberList(1).at(0).md5, 1u) << "depth 1 stops at the parent";

  // Starting at A with a depth larger than the tree, the walk reaches the root, so the root's
  // entry for A takes A's new checksum.
  Tree().PropagateChecksum(2000, 1000);
  uint32_t a_md5 = GroupInfo(2000).md5;
  EXPECT_EQ(MemberList(1).at(0).md5, a_md5);
  EXPECT_EQ(GroupInfo(1).md5, root_own ^ ListChecksum(MemberList(1)));
}

// Mode 0: the group row and its subgroups' rows go, the folder object goes
// to the recycle group, everything inside is marked deleted where it lies,
// and the parent's list loses the entry. Mode 1 erases.
TEST_F(ObjectTreeTest, DeleteModes) {
  MakeRoot();
  MakeGroup(2000, 1, "A");
  MakeGroup(2100, 2000, "B");
  ASSERT_EQ(SetGroup(GroupRecord(1, 0, "Root"), 0, {Item(2000, 1), Item(2500, 1)}), 1);
  ASSERT_EQ(SetObject(Head(3000, 2000, 7, "m", 1, 3), {1, 2, 3}), 3000);
  ASSERT_EQ(SetObject(Head(3100, 2100, 7, "n", 1, 3), {1, 2, 3}), 3100);
  ObjectTree tree = Tree();
  // The select text yields the ids to delete; here it yields only 2000.
  ASSERT_TRUE(tree.DeleteBySelect("select 2000", kDeleteToRecycle));
  EXPECT_FALSE(GroupRowExists(2000));
  EXPECT_FALSE(GroupRowExists(2100));
  // Only A's folder object moves to parent 9. B's and the objects' rows keep their parents and are
  // only flagged with delflag 1.
  EXPECT_EQ(ObjectColumn(2000, "concat(uoparentid,'/',delflag)"), "9/1");
  EXPECT_EQ(ObjectColumn(2100, "concat(uoparentid,'/',delflag)"), "2000/1");
  EXPECT_EQ(ObjectColumn(3000, "concat(uoparentid,'/',delflag)"), "2000/1");
  EXPECT_EQ(ObjectColumn(3100, "concat(uoparentid,'/',delflag)"), "2100/1");
  ASSERT_EQ(MemberList(1).size(), 1u);
  EXPECT_EQ(MemberList(1)[0].id, 2500);

  // Erase mode then removes the rows already moved to the recycle group; an empty column string
  // means no row was found.
  ASSERT_TRUE(tree.DeleteBySelect("select 2000", kDeleteErase));
  EXPECT_EQ(ObjectColumn(2000, "uoid"), "");
  EXPECT_EQ(ObjectColumn(3000, "uoid"), "") << "objects directly inside are erased";
  EXPECT_EQ(ObjectColumn(1, "uoid"), "1") << "the root stays";

  // A select that fails makes the whole delete report false.
  EXPECT_FALSE(tree.DeleteBySelect("select nothing from nowhere", kDeleteErase));
}

TEST_F(ObjectTreeTest, RecycleCountersGoStaleAndAreRecounted) {
  ObjectTree tree = Tree();
  // Marking the counters stale creates the recycle group row 9 if it is missing, with md5 1 as the
  // stale mark.
  tree.MarkRecycleDirty(false);
  EXPECT_EQ(Number("select md5 from user_obj_group_0 where userid=5001 and uoid=9"), 1) << "created stale";
  // Two rows lie under parent 9 with sizes 5 and 7, and one lies under parent 1. A recount should
  // see 2 objects and 5+7 = 12 bytes.
  ASSERT_TRUE(
      db_.Query("insert into user_obj_0 values (5001,3000,9,1,0,7,1,'x',0,5,'abcde'),"
                "(5001,3001,9,1,0,7,1,'y',0,7,'abcdefg'),(5001,3002,1,0,0,7,1,'z',0,9,'123456789')"));
  tree.MarkRecycleDirty(true);
  tagObjGroup recycle = GroupInfo(9);
  EXPECT_EQ(recycle.md5, 2u);
  EXPECT_EQ(recycle.allcnt, 2);
  EXPECT_EQ(recycle.allsize, 12);
  tree.MarkRecycleDirty(false);
  EXPECT_EQ(Number("select md5 from user_obj_group_0 where userid=5001 and uoid=9"), 1)
      << "marked stale again";
}

TEST_F(ObjectTreeTest, TotalsClimbByFolderObjects) {
  MakeRoot();
  MakeGroup(2000, 1, "A");
  ASSERT_EQ(SetObject(Head(3000, 2000, 7, "m", 1, 100), std::vector<uint8_t>(100, 1)), 3000);
  ObjectTree tree = Tree();
  // Totals for A are counted, then climb: the root counts A's folder object as one more object and
  // its payload size as more bytes.
  tree.UpdateGroupTotals(2000, true);
  tagObjGroup a = GroupInfo(2000), root = GroupInfo(1);
  int folder_size = int(FolderPayload("A", 0).size());
  EXPECT_EQ(a.allcnt, 1);
  EXPECT_EQ(a.allsize, 100);
  EXPECT_EQ(a.childtime, 2000000000u);
  EXPECT_EQ(root.allcnt, 2) << "A's folder object and A's subtree";
  EXPECT_EQ(root.allsize, 100 + folder_size);
  EXPECT_EQ(root.childtime, 2000000000u);
}

TEST_F(ObjectTreeTest, AncestorTestFollowsGroupRowsAndSurvivesLoops) {
  MakeRoot();
  MakeGroup(2000, 1, "A");
  MakeGroup(2100, 2000, "B");
  ObjectTree tree = Tree();
  EXPECT_TRUE(tree.IsObjGroupParentId(2100, 1));
  EXPECT_TRUE(tree.IsObjGroupParentId(2100, 2000));
  EXPECT_FALSE(tree.IsObjGroupParentId(2000, 2100));
  // A group is not its own ancestor.
  EXPECT_FALSE(tree.IsObjGroupParentId(1, 1));
  // 7001 and 7002 name each other as parent, so the walk up loops. The call must still return
  // false instead of hanging.
  ASSERT_TRUE(
      db_.Query("insert into user_obj_group_0 values (5001,7001,7002,0,0,0,0,0,0,1,0,'l1',0,0,''),"
                "(5001,7002,7001,0,0,0,0,0,0,1,0,'l2',0,0,'')"));
  EXPECT_FALSE(tree.IsObjGroupParentId(7001, 1)) << "a circular chain ends after 100 steps";
}

}  // namespace
