// The object store's commands against private tables: every write mode,
// restores and moves, header lists, deletes, usage figures, paths, cut
// replies, and checksums at and above 2^31.
#include <set>

#include "object_fixture.h"

namespace {

using ObjectCommandTest = ObjectStoreTest;

// Packs each id as a 64-bit value, one after another, which is the body the id-taking commands
// here read. For example, Ids({4242, 1}) gives 16 bytes.
std::vector<uint8_t> Ids(std::initializer_list<int64_t> ids) {
  std::vector<uint8_t> body;
  for (int64_t id : ids) Append(body, id);
  return body;
}

// ---- usage figures and tables ----

// The creation statements make both tables with their four indexes (here
// as this test's private tables).
TEST_F(ObjectCommandTest, TableStatementsMakeBothTablesWithTheirIndexes) {
  // A set keeps each index name once. The primary keys of both tables therefore show up as a
  // single "PRIMARY", and the expected set holds five names in all.
  std::set<std::string> indexes;
  for (const char* table : {"user_obj_group_0", "user_obj_0"}) {
    SqlRows rows(db_, std::string("show index from ") + table);
    ASSERT_TRUE(rows) << db_.Error();
    // Column 2 of a "show index" row is the index name. One row comes back per indexed column, so
    // a multi-column index appears several times and the set folds those rows together.
    for (const SqlRow& row : rows) indexes.insert(row.Str(2));
  }
  EXPECT_EQ(indexes, (std::set<std::string>{"PRIMARY", "idx_uobj_group_uops", "idx_uobj_uop", "idx_uobj_un",
                                            "idx_uobj_ud"}));
}

// The first figures recount the recycle group; the next ones are the same.
TEST_F(ObjectCommandTest, FiguresOfRootRecycleAndAttachments) {
  MakeRoot();
  ASSERT_EQ(SetObject(Head(3000, 1, 7, "m", 1, 10), std::vector<uint8_t>(10, 1)), 3000);
  // Brings the totals of object 3000's groups up to date, so that the root figures below count the
  // 10-byte object.
  Run(Req(CMD_UPDATE_OBJ_GROUP_SUM, Ids({3000})));
  // This recycle row (parent 9, seven data bytes) goes in by plain SQL and bypasses the commands.
  // The recycle figures can only count it if they are recounted from the rows.
  ASSERT_TRUE(db_.Query("insert into user_obj_0 values (5001,3001,9,1,0,7,1,'y',0,7,'abcdefg')"));
  ASSERT_TRUE(db_.Query("insert into user_atta_info values (5001,3,300)"));
  // Together with the raw row, this sets up the case the first round must handle: it recounts the
  // recycle group instead of trusting stored totals. The second round then checks that the figures
  // it left behind read the same.
  ObjectTree(db_, kOwner, 1).MarkRecycleDirty(false);
  for (int round = 0; round < 2; ++round) {
    DbReply reply = Do(CMD_GET_SRV_OBJ_LIMIT, {});
    ASSERT_EQ(reply.packets.size(), 1u);
    EXPECT_EQ(reply.packets[0].cmd, CMD_GET_SRV_OBJ_LIMIT_REPLY);
    EXPECT_EQ(reply.packets[0].param, 0);
    // The reply body is read as a tagObjLimit record. Only the first one is used.
    tagObjLimit limit = Records<tagObjLimit>(reply.packets[0]).at(0);
    EXPECT_EQ(limit.root_allcnt, 1) << "the root's own folder object lies outside it";
    EXPECT_EQ(limit.root_allsize, 10);
    EXPECT_EQ(limit.recycle_allcnt, 1);
    EXPECT_EQ(limit.recycle_allsize, 7);
    EXPECT_EQ(limit.atta_cnt, 3);
    EXPECT_EQ(limit.atta_size, 300);
    EXPECT_EQ(limit.count_limit, 0);
  }
}

TEST_F(ObjectCommandTest, AnotherUsersFiguresNeedTheAttachmentShare) {
  ASSERT_TRUE(db_.Query("insert into user_atta_info values (5001,3,300)"));
  // The friend asks for the owner's figures, with the owner's id in the body.
  DbReply refused = Do(CMD_GET_SRV_OBJ_LIMIT, Ids({kOwner}), 0, kFriend);
  ASSERT_EQ(refused.packets.size(), 1u);
  EXPECT_EQ(refused.packets[0].param, -2);
  // A refused request still gets one packet, with a 48-byte body of zeros and parameter -2.
  EXPECT_EQ(refused.packets[0].body, std::vector<uint8_t>(48, 0));
  // Adds a share row from the owner to the friend with flag 1. The same request now succeeds, and
  // that flag comes back as atta_shareflag.
  ASSERT_TRUE(db_.Query("insert into user_atta_share values (5001,5002,1)"));
  DbReply allowed = Do(CMD_GET_SRV_OBJ_LIMIT, Ids({kOwner}), 0, kFriend);
  ASSERT_EQ(allowed.packets.size(), 1u);
  EXPECT_EQ(allowed.packets[0].param, 0);
  EXPECT_EQ(Records<tagObjLimit>(allowed.packets[0]).at(0).atta_cnt, 3);
  EXPECT_EQ(Records<tagObjLimit>(allowed.packets[0]).at(0).atta_shareflag, 1);
}

// ---- group records ----

TEST_F(ObjectCommandTest, GroupInfoRecycleGroupAndLimits) {
  // This runs before MakeRoot. The recycle group still reads as found, with zero totals, even
  // though no group row has been written.
  tagObjGroup recycle = GroupInfo(9);
  EXPECT_EQ(recycle.uoid, 9);
  EXPECT_EQ(recycle.found, 1);
  EXPECT_EQ(recycle.allcnt, 0);
  EXPECT_EQ(recycle.allsize, 0);

  MakeRoot();
  // Asks for a missing id and the root in one request. The records come back in request order, one
  // per id.
  DbReply reply = Do(CMD_GET_OBJ_GROUP_INFO, Ids({4242, 1}));
  ASSERT_EQ(reply.packets.size(), 1u);
  EXPECT_EQ(reply.packets[0].flags, 3);
  std::vector<tagObjGroup> records = Records<tagObjGroup>(reply.packets[0]);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].uoid, 4242);
  EXPECT_EQ(records[0].found, 0) << "a missing group is sent as prepared";
  EXPECT_EQ(records[1].found, 1);
  EXPECT_STREQ(records[1].name, "Root");

  std::vector<uint8_t> too_many;
  // 101 ids, one more than this request may carry. The command sends no packet at all.
  for (int i = 0; i < 101; ++i) Append(too_many, int64_t(1));
  EXPECT_TRUE(Do(CMD_GET_OBJ_GROUP_INFO, too_many).packets.empty()) << "101 ids";
}

// ---- object data ----

TEST_F(ObjectCommandTest, ObjectDataOfAMissingIdIsABareHeader) {
  DbReply reply = Do(CMD_GET_OBJ_DATA, Ids({777777}));
  ASSERT_EQ(reply.packets.size(), 1u);
  ASSERT_EQ(reply.packets[0].body.size(), sizeof(tagObjHead));
  // The parameter counts the records, here the one bare header. Only uoid is filled in, and the
  // length and parent stay 0.
  EXPECT_EQ(reply.packets[0].param, 1);
  tagObjHead head = Records<tagObjHead>(reply.packets[0]).at(0);
  EXPECT_EQ(head.uoid, 777777);
  EXPECT_EQ(head.datalen, 0);
  EXPECT_EQ(head.uoparentid, 0);
}

// 100 objects of 30,000 bytes: each reply is cut after the record that takes
// it above 100,000 bytes, and each counts its own records.
TEST_F(ObjectCommandTest, LongObjectDataComesInCutReplies) {
  MakeRoot();
  std::vector<uint8_t> ids;
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> payload(30000, uint8_t(i));
    ASSERT_EQ(SetObject(Head(10000 + i, 1, 7, "o" + std::to_string(i), 1, payload.size()), payload),
              10000 + i);
    // Collects the ids in ascending order. The reply loop below can then check that the records
    // keep that order across packets.
    Append(ids, int64_t(10000 + i));
  }
  DbReply reply = Do(CMD_GET_OBJ_DATA, ids, 1);
  ASSERT_GT(reply.packets.size(), 1u);
  int total = 0;
  // Each record on the wire is a header followed by its 30,000 payload bytes. Every packet is
  // therefore a whole multiple of this size.
  const size_t record = sizeof(tagObjHead) + 30000;
  for (const ReplyPacket& packet : reply.packets) {
    EXPECT_EQ(packet.cmd, CMD_GET_OBJ_DATA_REPLY);
    EXPECT_EQ(packet.body.size(), size_t(packet.param) * record);
    // Taking one record off a packet must leave at most 100,000 bytes. So the packet was still
    // within the limit before its last record went in.
    EXPECT_LE(packet.body.size() - record, 100000u) << "at most one record beyond 100,000 bytes";
    tagObjHead first;
    std::memcpy(&first, packet.body.data(), sizeof first);
    // A packet starts at the id after the previous packet's last one. With 3 records per packet,
    // for example, the second packet starts at id 10003.
    EXPECT_EQ(first.uoid, 10000 + total);
    // The first payload byte is the object's index (payloads are filled with uint8_t(i)). This
    // confirms the payload belongs to the header in front of it.
    EXPECT_EQ(packet.body[sizeof first], uint8_t(total));
    total += packet.param;
  }
  EXPECT_EQ(total, 100);
}

// ---- object writes ----

TEST_F(ObjectCommandTest, NewObjectGetsAnIdAndRewritingUpdates) {
  MakeRoot();
  // Id 0 asks the store for a new id. The quote and backslash in the name check that the name is
  // escaped when it is stored.
  int64_t id = SetObject(Head(0, 1, 7, "o'b\\", 5, 3), {1, 2, 3});
  EXPECT_GE(id, kFirstObjectId);
  EXPECT_EQ(ObjectColumn(id, "name"), "o'b\\") << "names are escaped, not cut";
  // Writing again with the returned id updates that row in place. The next line checks there is
  // still exactly one row.
  EXPECT_EQ(SetObject(Head(id, 1, 7, "renamed", 6, 4), {4, 5, 6, 7}), id);
  EXPECT_EQ(Number("select count(*) from user_obj_0 where userid=5001 and uoid=" + std::to_string(id)), 1);
  EXPECT_EQ(ObjectColumn(id, "concat(name,'/',md5,'/',datalen,'/',hex(data))"), "renamed/6/4/04050607");
  // Parent 2000 has no group row, so the write is refused and the result is 0.
  EXPECT_EQ(SetObject(Head(0, 2000, 7, "x", 5, 3), {1, 2, 3}), 0) << "a parent without a group row";
}

// Before the root group exists, only the owner's share commands write
// under it.
TEST_F(ObjectCommandTest, WritesUnderAMissingRoot) {
  EXPECT_EQ(SetObject(Head(3000, 1, 7, "m", 1, 1), {1}), 0);
  // The owner's own share-command path (owner argument 0) writes under the missing root and gets
  // its id back.
  EXPECT_EQ(SetObject(Head(3000, 1, 7, "m", 1, 1), {1}, kOwner, true, 0), 3000);
  // A friend writing under the same missing root through the share command is refused.
  EXPECT_EQ(SetObject(Head(3001, 1, 7, "m", 1, 1), {1}, kFriend, true, kOwner), 0);
}

TEST_F(ObjectCommandTest, ResendingTheStoredChecksumRestoresWithoutPayload) {
  MakeRoot();
  MakeGroup(2000, 1, "A");
  ASSERT_EQ(SetObject(Head(3000, 1, 7, "m", 0xABCDEF01u, 3), {1, 2, 3}), 3000);
  // The fields are the parent (1), the id (3000) and the type (7). Mode 0 moves the object into
  // the recycle group 9 with delflag 1.
  tagObjRef ref{1, 3000, 7, {}};
  std::vector<uint8_t> del;
  Append(del, ref);
  ASSERT_EQ(Do(CMD_DEL_OBJ, del, 0).packets.size(), 1u);
  ASSERT_EQ(ObjectColumn(3000, "concat(uoparentid,'/',delflag)"), "9/1");
  // This brings the recycle counters up to date first. The restore below must then update those
  // counters itself.
  Do(CMD_GET_SRV_OBJ_LIMIT, {});  // counters current
  tagObjHead again = Head(3000, 2000, 7, "m", 0xABCDEF01u, 2);
  again.mtime = 1800000000;
  // The header resends the stored checksum 0xABCDEF01 with new data {9,9}. The stored data stays
  // 010203, while the new parent and the new mtime are written and the delete flag is cleared.
  ASSERT_EQ(SetObject(again, {9, 9}), 3000);
  EXPECT_EQ(ObjectColumn(3000, "concat(uoparentid,'/',delflag,'/',mtime,'/',hex(data))"),
            "2000/0/1800000000/010203");
  EXPECT_EQ(Number("select md5 from user_obj_group_0 where userid=5001 and uoid=9"), 1)
      << "recycle counters stale";
}

// A new parent for a live object moves it: the old group's list loses the
// entry and its totals and checksum are refreshed.
TEST_F(ObjectCommandTest, NamingANewParentMovesAnObject) {
  MakeRoot();
  MakeGroup(2000, 1, "A");
  MakeGroup(2100, 1, "B");
  ASSERT_EQ(SetObject(Head(3000, 2000, 7, "m", 1, 50), std::vector<uint8_t>(50, 1)), 3000);
  // Lists 3000 in A. The move below can then be seen to remove that entry.
  ASSERT_EQ(SetGroup(GroupRecord(2000, 1, "A", 0), 0, {Item(3000, 1)}), 2000);
  ASSERT_EQ(SetGroup(GroupRecord(1, 0, "Root", 0), 0, {Item(2000, 0), Item(2100, 0)}), 1);
  Run(Req(CMD_UPDATE_OBJ_GROUP_SUM, Ids({3000})));
  ASSERT_EQ(GroupInfo(2000).allcnt, 1);

  // Naming 2100 as the new parent moves the object. The 60 new bytes replace the old 50.
  ASSERT_EQ(SetObject(Head(3000, 2100, 7, "m", 2, 60), std::vector<uint8_t>(60, 2)), 3000);
  EXPECT_EQ(ObjectColumn(3000, "concat(uoparentid,'/',delflag,'/',datalen)"), "2100/0/60");
  EXPECT_TRUE(MemberList(2000).empty());
  tagObjGroup a = GroupInfo(2000);
  EXPECT_EQ(a.allcnt, 0);
  // After the move, the root's entry for A carries A's new group checksum.
  EXPECT_EQ(MemberList(1).at(0).md5, a.md5) << "the old group's checksum reached its parent";
}

TEST_F(ObjectCommandTest, MultiRecordWritesAndLengthErrors) {
  MakeRoot();
  std::vector<uint8_t> body;
  Append(body, Head(3000, 1, 7, "a", 1, 2));
  body.insert(body.end(), {1, 2});
  Append(body, Head(3001, 1, 7, "b", 1, 3));
  body.insert(body.end(), {3, 4, 5});
  // The parameter 2 is the record count. Each header is followed by its own datalen bytes.
  DbReply reply = Do(CMD_SET_OBJ_DATA, body, 2);
  ASSERT_EQ(reply.packets.size(), 1u);
  std::vector<int64_t> ids = Records<int64_t>(reply.packets[0]);
  EXPECT_EQ(ids, (std::vector<int64_t>{3001, 3000})) << "last record first";
  EXPECT_EQ(ObjectColumn(3001, "hex(data)"), "030405");

  // The third record claims more bytes than follow: no reply, and nothing
  // of the request is written, the first two records neither.
  Append(body, Head(3002, 1, 7, "c", 1, 50));
  body.push_back(1);
  // Removes the two rows the first call wrote. A partial write by the failing call below would
  // then show up as a row.
  ASSERT_TRUE(db_.Query("delete from user_obj_0 where userid=5001 and uoid in (3000,3001)"));
  // The third header claims 50 bytes, but only 1 follows.
  EXPECT_TRUE(Do(CMD_SET_OBJ_DATA, body, 3).packets.empty());
  EXPECT_EQ(ObjectColumn(3000, "uoid"), "");
  EXPECT_EQ(ObjectColumn(3001, "uoid"), "");
}

// ---- group writes ----

// Mode 1: objects the list no longer names go to the recycle group; with
// savemerge all of them, and allsize is the folder object's size.
TEST_F(ObjectCommandTest, ModeOneRecyclesWhatTheListDrops) {
  MakeRoot();
  MakeGroup(2000, 1, "A");
  ASSERT_EQ(SetObject(Head(3000, 2000, 7, "keep", 1, 5), std::vector<uint8_t>(5, 1)), 3000);
  ASSERT_EQ(SetObject(Head(3001, 2000, 7, "drop", 1, 7), std::vector<uint8_t>(7, 1)), 3001);
  // A's new list names 3000 but not 3001. So 3001 moves to the recycle group and A's totals drop
  // to the 5-byte object.
  ASSERT_EQ(SetGroup(GroupRecord(2000, 1, "A", 4), 1, {Item(3000, 1), Item(2000, 0)}), 2000);
  EXPECT_EQ(ObjectColumn(3000, "concat(uoparentid,'/',delflag)"), "2000/0");
  EXPECT_EQ(ObjectColumn(3001, "concat(uoparentid,'/',delflag)"), "9/1");
  tagObjGroup a = GroupInfo(2000);
  EXPECT_EQ(a.allcnt, 1) << "A's folder object lies in the root";
  EXPECT_EQ(a.allsize, 5);
  EXPECT_EQ(GroupInfo(9).allcnt, 1);

  tagObjGroup merged = GroupRecord(2000, 1, "A", 4);
  merged.savemerge = 1;
  // With savemerge set and no list, every object in A goes to the recycle group, including 3000,
  // which the last list kept.
  ASSERT_EQ(SetGroup(merged, 1), 2000);
  EXPECT_EQ(ObjectColumn(3000, "concat(uoparentid,'/',delflag)"), "9/1");
  a = GroupInfo(2000);
  EXPECT_EQ(a.allsize, int(FolderPayload("A", 0).size()));
  EXPECT_EQ(a.allcnt, 0);
}

// Mode 2 replaces a listed entry in place, appends new ones, stores the
// folder checksum XOR the new list checksum and updates the parent's entry.
TEST_F(ObjectCommandTest, ModeTwoMergesAndPropagates) {
  MakeRoot();
  MakeGroup(2000, 1, "A");
  ASSERT_EQ(SetGroup(GroupRecord(1, 0, "Root"), 0, {Item(2000, 0)}), 1);
  // Stores the list 3000 then 3001. The fourth Item argument is the stamp, 5 here.
  ASSERT_EQ(SetGroup(GroupRecord(2000, 1, "A"), 0, {Item(3000, 1, 1, 5), Item(3001, 2)}), 2000);
  const uint32_t folder = 0xC0000003u;  // the client's folder checksum, above 2^31
  // Mode 2 replaces 3000's entry in place (checksum 0x80000000, stamp 6), keeps 3001 and appends
  // 3002, giving three entries in that order.
  ASSERT_EQ(SetGroup(GroupRecord(2000, 1, "A", folder), 2, {Item(3000, 0x80000000u, 1, 6), Item(3002, 3)}),
            2000);
  std::vector<tagGroupItem> list = MemberList(2000);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, 3000);
  EXPECT_EQ(list[0].md5, 0x80000000u);
  EXPECT_EQ(list[0].stamp, 6u);
  EXPECT_EQ(int64_t(list[1].id), 3001);
  EXPECT_EQ(list[2].id, 3002);
  tagObjGroup a = GroupInfo(2000);
  // The folder checksum is XORed with the checksum of the merged list, using all 32 bits.
  EXPECT_EQ(a.md5, folder ^ ListChecksum(list));
  EXPECT_EQ(MemberList(1).at(0).md5, a.md5);
  EXPECT_EQ(a.childtime, 2000000000u);
}

// Mode 0 with another parent moves the group; mode 3 keeps the stored
// parent and base checksum and writes only device, childtime, checksum and
// list.
TEST_F(ObjectCommandTest, ModeZeroMovesAndModeThreeRefreshes) {
  MakeRoot();
  MakeGroup(2000, 1, "A");
  MakeGroup(2100, 1, "B");
  ASSERT_EQ(SetGroup(GroupRecord(1, 0, "Root"), 0, {Item(2000, 0), Item(2100, 0)}), 1);
  // A new parent in mode 0 counts as a move. The name passed here is not written, as the next
  // lines check.
  tagObjGroup moved = GroupRecord(2100, 2000, "renamed ignored");
  ASSERT_EQ(SetGroup(moved, 0), 2100);
  EXPECT_EQ(GroupInfo(2100).uoparentid, 2000);
  EXPECT_STREQ(GroupInfo(2100).name, "B") << "nothing else is written in a move";
  EXPECT_EQ(ObjectColumn(2100, "uoparentid"), "2000");
  // The root's list keeps only A once B has moved under A.
  ASSERT_EQ(MemberList(1).size(), 1u);

  // Stores A with base checksum 0x10. The mode 3 write below must keep that value instead of its
  // own 0x99.
  ASSERT_EQ(SetGroup(GroupRecord(2000, 1, "A", 0x10), 0), 2000);
  tagObjGroup refresh = GroupRecord(2000, 77, "ignored", 0x99);
  ASSERT_EQ(SetGroup(refresh, 3, {Item(2100, 5)}), 2000);
  tagObjGroup a = GroupInfo(2000);
  EXPECT_EQ(a.uoparentid, 1);
  EXPECT_STREQ(a.name, "A");
  EXPECT_EQ(a.md5, 0x10u ^ ListChecksum(MemberList(2000)));
  EXPECT_EQ(Number("select macid from user_obj_group_0 where userid=5001 and uoid=2000"), 0x77);
}

// A move through the share command is refused: reply 404 with nParam 0 and
// nothing written.
TEST_F(ObjectCommandTest, ShareGroupWriteDoesNotMove) {
  MakeRoot();
  MakeGroup(2000, 1, "A");
  MakeGroup(2100, 1, "B");
  // Starts at -1, so the checks below prove that the reply parameter was actually written.
  int32_t param = -1;
  // A share write with a different parent returns the group id but with parameter 0, and leaves
  // the parent and name unchanged.
  ASSERT_EQ(SetGroup(GroupRecord(2100, 2000, "B2"), 0, {}, kOwner, true, 0, &param), 2100);
  EXPECT_EQ(param, 0);
  EXPECT_EQ(GroupInfo(2100).uoparentid, 1);
  EXPECT_STREQ(GroupInfo(2100).name, "B");
  // The same write with the stored parent is accepted with parameter 1, and the new name is
  // written.
  ASSERT_EQ(SetGroup(GroupRecord(2100, 1, "B2"), 0, {}, kOwner, true, 0, &param), 2100);
  EXPECT_EQ(param, 1);
  EXPECT_STREQ(GroupInfo(2100).name, "B2");
}

// ---- checksums at and above 2^31 ----

TEST_F(ObjectCommandTest, ChecksumsKeepAll32Bits) {
  // In strict mode the database rejects an out-of-range value instead of clamping it. A checksum
  // column that could not hold 2^31 or more would make these writes fail.
  ASSERT_TRUE(db_.Query("set session sql_mode='STRICT_TRANS_TABLES'"));
  MakeRoot();
  // The checked values are 2^31-1, 2^31 and 2^32-1, the last signed value and the first and last
  // that need the top bit.
  for (uint32_t md5 : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(md5);
    ASSERT_EQ(SetObject(Head(3000, 1, 7, "m", md5, 1), {1}), 3000);
    ASSERT_EQ(SetGroup(GroupRecord(2000, 1, "A", md5), 0), 2000);
    EXPECT_EQ(GroupInfo(2000).md5, md5);
    DbReply data = Do(CMD_GET_OBJ_DATA, Ids({3000}));
    ASSERT_EQ(data.packets.size(), 1u);
    EXPECT_EQ(Records<tagObjHead>(data.packets[0]).at(0).md5, md5);
    // Requests a page of group 1 (second field 1), with any delete flag (-1), from the first row,
    // with page size 0.
    tagHdrListReq list{1, 1, -1, 0, 0, 0};
    std::vector<uint8_t> body;
    Append(body, list);
    DbReply headers = Do(CMD_GET_OBJ_DATA_HDR_LIST, body);
    ASSERT_EQ(headers.packets.size(), 1u);
    bool seen = false;
    // The headers follow a 32-byte copy of the request. The loop only reads whole records.
    for (size_t at = 32; at + sizeof(tagObjHead) <= headers.packets[0].body.size();
         at += sizeof(tagObjHead)) {
      tagObjHead h;
      std::memcpy(&h, &headers.packets[0].body[at], sizeof h);
      if (h.uoid == 3000) seen = h.md5 == md5;
    }
    EXPECT_TRUE(seen);
  }
}

// ---- header lists ----

TEST_F(ObjectCommandTest, HeaderListPagesAndLookups) {
  MakeRoot();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(SetObject(Head(3000 + i, 1, 7, "o", 1, 1), {1}), 3000 + i);
  // Flags 3004 as deleted without a command, so the delete flag filter has one row to select.
  ASSERT_TRUE(db_.Query("update user_obj_0 set delflag=1 where userid=5001 and uoid=3004"));
  auto page = [&](int32_t delflag, int32_t first, int32_t size) {
    tagHdrListReq req{1, 1, delflag, first, size, 0};
    std::vector<uint8_t> body;
    Append(body, req);
    DbReply reply = Do(CMD_GET_OBJ_DATA_HDR_LIST, body);
    EXPECT_EQ(reply.packets.size(), 1u);
    return reply.packets.empty() ? std::vector<uint8_t>{} : reply.packets[0].body;
  };
  const struct {
    int32_t delflag, first, size;
    size_t rows;
  } cases[] = {{-1, 0, 0, 5}, {0, 0, 100, 4}, {1, 0, 100, 1}, {-1, 2, 3, 3}, {-1, -4, 2, 2}, {-1, 5, 10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delflag << "," << c.first << "," << c.size);
    EXPECT_EQ(page(c.delflag, c.first, c.size).size(), 32 + c.rows * sizeof(tagObjHead));
  }
  std::vector<uint8_t> body = page(-1, 0, 0);
  tagHdrListReq echoed;
  std::memcpy(&echoed, body.data(), sizeof echoed);
  EXPECT_EQ(echoed.page_size, 100) << "the normalised request comes back";

  // Second field 0 selects lookup mode. The ids that follow are answered one slot each, in request
  // order.
  tagHdrListReq lookup{1, 0, -1, 0, 0, 0};
  std::vector<uint8_t> ids;
  Append(ids, lookup);
  Append(ids, int64_t(3002));
  Append(ids, int64_t(5555));
  Append(ids, int64_t(3000));
  DbReply reply = Do(CMD_GET_OBJ_DATA_HDR_LIST, ids);
  ASSERT_EQ(reply.packets.size(), 1u);
  ASSERT_EQ(reply.packets[0].body.size(), 32 + 3 * sizeof(tagObjHead));
  tagObjHead slots[3];
  std::memcpy(slots, reply.packets[0].body.data() + 32, sizeof slots);
  EXPECT_EQ(int64_t(slots[0].uoid), 3002);
  EXPECT_EQ(int64_t(slots[0].uoparentid), 1);
  EXPECT_EQ(int64_t(slots[1].uoid), 5555);
  EXPECT_EQ(int64_t(slots[1].uoparentid), 0) << "a missing id keeps only its id";
  EXPECT_EQ(int64_t(slots[2].uoid), 3000);
}

// ---- deletes ----

TEST_F(ObjectCommandTest, DeletingRecycleRootAndGroups) {
  MakeRoot();
  MakeGroup(2000, 1, "A");
  // The root's list names A and 3000. Deleting A must remove only A's entry.
  ASSERT_EQ(SetGroup(GroupRecord(1, 0, "Root"), 0, {Item(2000, 0), Item(3000, 0)}), 1);
  ASSERT_EQ(SetObject(Head(3000, 1, 7, "m", 1, 1), {1}), 3000);
  ASSERT_EQ(SetObject(Head(3100, 2000, 7, "n", 1, 1), {1}), 3100);
  ASSERT_TRUE(db_.Query("insert into user_obj_0 values (5001,3999,9,1,0,7,1,'old',0,1,'x')"));
  // This row has the same id but belongs to user 5002. Emptying the owner's recycle group must not
  // touch it.
  ASSERT_TRUE(db_.Query("insert into user_obj_0 values (5002,3999,9,1,0,7,1,'other',0,1,'x')"));
  auto del = [&](std::vector<tagObjRef> refs, int mode) {
    std::vector<uint8_t> body;
    for (const tagObjRef& ref : refs) Append(body, ref);
    DbReply reply = Do(CMD_DEL_OBJ, body, mode);
    ASSERT_EQ(reply.packets.size(), 1u);
    EXPECT_EQ(reply.packets[0].cmd, CMD_DEL_OBJ_REPLY);
  };
  // Deletes group A: its group row goes, its folder object goes to the recycle group, and child
  // 3100 keeps parent 2000 but is flagged deleted.
  del({{1, 2000, 30, {}}}, 0);
  EXPECT_FALSE(GroupRowExists(2000));
  EXPECT_EQ(ObjectColumn(2000, "concat(uoparentid,'/',delflag)"), "9/1");
  EXPECT_EQ(ObjectColumn(3100, "concat(uoparentid,'/',delflag)"), "2000/1");
  ASSERT_EQ(MemberList(1).size(), 1u);
  EXPECT_EQ(MemberList(1)[0].id, 3000);

  // Id 9 with mode 0 empties the recycle group. All of the owner's flagged rows go (2000, 3100,
  // 3999), including 3100, whose parent is not 9.
  del({{0, 9, 0, {}}}, 0);
  EXPECT_EQ(Number("select count(*) from user_obj_0 where userid=5001"), 2) << "root and m stay";
  EXPECT_EQ(ObjectColumn(3999, "uoid", kFriend), "3999") << "another owner's row stays";

  // Deleting the root removes every group row except the recycle group's, and sends 3000 to the
  // recycle group.
  del({{0, 1, 0, {}}}, 0);
  EXPECT_EQ(Number("select count(*) from user_obj_group_0 where userid=5001 and uoid<>9"), 0);
  EXPECT_EQ(ObjectColumn(3000, "concat(uoparentid,'/',delflag)"), "9/1");

  // Deleting the root and the recycle group in one request leaves the owner no object rows. The
  // other user's row survives.
  del({{0, 1, 0, {}}, {0, 9, 0, {}}}, 0);
  EXPECT_EQ(Number("select count(*) from user_obj_0 where userid=5001"), 0);
  EXPECT_EQ(Number("select count(*) from user_obj_group_0 where userid=5001 and uoid<>9"), 0);
  EXPECT_EQ(Number("select count(*) from user_obj_0 where userid=5002"), 1);
}

// ---- paths ----

TEST_F(ObjectCommandTest, FolderPathNamesEveryLevel) {
  MakeRoot();
  MakeGroup(2000, 1, "A");
  MakeGroup(2100, 2000, "B");
  auto path = [&](int64_t group) {
    std::vector<uint8_t> body;
    // The body is a 64-bit 0 followed by the group id.
    Append(body, int64_t(0));
    Append(body, group);
    DbReply reply = Do(CMD_GET_USER_OBJ_PATH, body);
    EXPECT_EQ(reply.packets.size(), 1u);
    if (reply.packets.empty()) return std::string("(none)");
    const std::vector<uint8_t>& b = reply.packets[0].body;
    int64_t owner;
    std::memcpy(&owner, b.data(), 8);
    EXPECT_EQ(owner, kOwner);
    // The reply holds the owner id (8 bytes) and 8 more bytes before the path text.
    return std::string(b.begin() + 16, b.end());
  };
  EXPECT_EQ(path(2100), "/Root/A/B");
  EXPECT_EQ(path(1), "/Root");
  // A group that does not exist still gets one reply, with an empty path.
  EXPECT_EQ(path(4444), "");
}

}  // namespace
