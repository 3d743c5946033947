// A client synchronising its object tree with a real server and the private
// MariaDB: it builds a tree (root, folders, objects of several types), changes
// it step by step and checks that group checksums, totals and child times
// move exactly as a client relies on to decide what to fetch; then it deletes
// into the recycle group and restores. A friend without a grant is refused
// without a word.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "codec/object_codec.h"
#include "crypto/checksum31.h"
#include "db/object_tables.h"
#include "db/schema.h"
#include "db/sql_runner.h"
#include "db_server_helpers.h"
#include "object_wire_helpers.h"
#include "protocol/object_records.h"
#include "session_client.h"
#include "tests/foundation/wait_until.h"

namespace {

constexpr uint64_t kPc = 0x0101010101010101ull;

// The client side of the object commands.
class TreeClient {
 public:
  explicit TreeClient(KmClient& client) : c_(client) {}

  std::optional<ClientPacket> Ask(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body,
                                  int timeout = 5000) {
    if (!c_.Send(cmd, param, body.data(), body.size())) return std::nullopt;
    return c_.ReceiveCmd(uint16_t(cmd + 1), timeout);
  }
  int64_t PutObject(int64_t id, int64_t parent, int type, const std::string& name,
                    const std::vector<uint8_t>& data, uint32_t md5) {
    tagObjHead h{};
    h.uoid = id;
    h.uoparentid = parent;
    h.type = uint8_t(type);
    h.mtime = 1700000000;
    h.md5 = md5;
    h.datalen = int32_t(data.size());
    CopyObjName(h.name, name);
    std::vector<uint8_t> body;
    Append(body, h);
    body.insert(body.end(), data.begin(), data.end());
    auto reply = Ask(CMD_SET_OBJ_DATA, 1, body);
    return reply ? At<int64_t>(reply->body, 0) : 0;
  }
  // A group write; returns the command time of reply 336 (0 without).
  uint32_t PutGroup(int64_t id, int64_t parent, const std::string& name, uint32_t md5, int mode,
                    const std::vector<tagGroupItem>& items, int64_t* written = nullptr) {
    tagObjGroup g{};
    g.uoid = id;
    g.uoparentid = parent;
    g.mtime = 1700000000;
    g.md5 = md5;
    g.childcnt = int32_t(items.size());
    CopyObjName(g.name, name);
    std::vector<uint8_t> body;
    Append(body, g);
    for (const tagGroupItem& item : items) Append(body, item);
    auto reply = Ask(CMD_SET_OBJ_GROUP_DATA, mode, body);
    if (!reply || reply->body.size() != 12) return 0;
    if (written) *written = At<int64_t>(reply->body, 0);
    return At<uint32_t>(reply->body, 8);
  }
  tagObjGroup Group(int64_t id) {
    std::vector<uint8_t> body;
    Append(body, id);
    auto reply = Ask(CMD_GET_OBJ_GROUP_INFO, 0, body);
    return reply ? At<tagObjGroup>(reply->body, 0) : tagObjGroup{};
  }
  std::vector<tagGroupItem> Members(int64_t id) {
    std::vector<uint8_t> body;
    Append(body, id);
    auto reply = Ask(CMD_GET_OBJ_GROUP_DATA, 0, body);
    std::vector<tagGroupItem> items;
    if (!reply) return items;
    for (size_t at = 8; at + sizeof(tagGroupItem) <= reply->body.size(); at += sizeof(tagGroupItem))
      items.push_back(At<tagGroupItem>(reply->body, at));
    return items;
  }
  void UpdateSums(int64_t object) {
    std::vector<uint8_t> body;
    Append(body, object);
    c_.Send(CMD_UPDATE_OBJ_GROUP_SUM, 0, body.data(), body.size());
    c_.Send(CMD_GET_TIME, 0);  // 339 has no reply: the time answer comes after it
    c_.ReceiveCmd(CMD_GET_TIME_REPLY);
  }

 private:
  KmClient& c_;
};

class ObjectSyncTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    base_ = 300000 + (getpid() % 50000) * 10;
    server_.AddSettings(DatabaseSettingsJson(config_));
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    ASSERT_TRUE(EnsureSchema(db_)) << db_.Error();  // the server may not have made the account tables yet
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(AddUserAccount(db_, base_ + i, "sync" + std::to_string(base_ + i), kPc)) << db_.Error();
    LogInUser(owner_, 0);
    LogInUser(friend_, 1);
    Clean();
  }
  void TearDown() override {
    Clean();
    db_.Query("delete from user where id in (" + std::to_string(base_) + "," + std::to_string(base_ + 1) +
              ")");
  }
  void Clean() {
    for (const char* table : {"user_obj_0", "user_obj_group_0"})
      db_.Query(std::string("delete from ") + table + " where userid in (" + std::to_string(base_) + "," +
                std::to_string(base_ + 1) + ")");
  }
  void LogInUser(KmClient& client, int offset) {
    ASSERT_TRUE(LogInUserWhenDatabaseIsUp(client, server_.port(), "sync" + std::to_string(base_ + offset),
                                          base_ + offset, kPc))
        << "no user login";
  }

  int64_t Number(const std::string& sql) {
    int64_t v = 0;
    DoAndGetSqlTowValue(db_, sql, &v, nullptr);
    return v;
  }

  int base_ = 0;
  ServerProcess server_;
  KmClient owner_, friend_;
};

TEST_F(ObjectSyncTest, ChecksumsTotalsAndTimesLeadTheClient) {
  TreeClient t(owner_);
  // The usage figures make the tables where they are missing.
  auto figures = t.Ask(CMD_GET_SRV_OBJ_LIMIT, 0, {});
  ASSERT_TRUE(figures);
  ASSERT_EQ(figures->body.size(), sizeof(tagObjLimit));
  // (Another test process may still be adding indexes to tables it made.)
  int64_t indexes = 0;
  for (int waited = 0; waited < 50 && indexes != 4; ++waited) {
    indexes = Number(
        "select count(*) from information_schema.statistics where table_schema='kasrv' and "
        "index_name like 'idx_uobj%' and seq_in_index=1");
    if (indexes != 4) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(indexes, 4);

  // Root, two folders and objects of several types.
  std::vector<uint8_t> root_folder = Folder("Root", 2);
  ASSERT_NE(t.PutGroup(1, 0, "Root", 0, 0, {}), 0u);
  ASSERT_EQ(t.PutObject(1, 0, kFolderObjectType, "Root", root_folder, Sum(root_folder)), 1);
  std::vector<uint8_t> a_folder = Folder("A", 3), b_folder = Folder("B", 0);
  int64_t a = t.PutObject(0, 1, kFolderObjectType, "A", a_folder, Sum(a_folder));
  int64_t b = t.PutObject(0, 1, kFolderObjectType, "B", b_folder, Sum(b_folder));
  ASSERT_GE(a, kFirstObjectId);
  ASSERT_GE(b, kFirstObjectId);
  ASSERT_NE(t.PutGroup(a, 1, "A", Sum(a_folder), 0, {}), 0u);
  ASSERT_NE(t.PutGroup(b, 1, "B", Sum(b_folder), 0, {}), 0u);
  ASSERT_NE(t.PutGroup(1, 0, "Root", Sum(root_folder), 2, {{a, 0, 0, 30, {}}, {b, 0, 0, 30, {}}}), 0u);
  const std::vector<std::pair<int, size_t>> kinds = {{7, 40}, {8, 900}, {10, 300}};  // mark, track, area
  std::vector<tagGroupItem> a_items;
  size_t a_bytes = 0;
  for (auto [type, size] : kinds) {
    std::vector<uint8_t> data(size, uint8_t(type));
    uint32_t md5 = Sum(data) | 0x80000000u;  // clients' checksums use all 32 bits
    int64_t id = t.PutObject(0, a, type, "t" + std::to_string(type), data, md5);
    ASSERT_GE(id, kFirstObjectId);
    a_items.push_back({id, 0, md5, uint8_t(type), {}});
    a_bytes += size;
  }
  uint32_t written_at = t.PutGroup(a, 1, "A", Sum(a_folder), 2, a_items);
  ASSERT_NE(written_at, 0u);
  t.UpdateSums(a_items[0].id);

  tagObjGroup ga = t.Group(a), gb = t.Group(b), root = t.Group(1);
  EXPECT_EQ(ga.md5, Sum(a_folder) ^ ListChecksum(a_items)) << "A verifies in one step";
  EXPECT_EQ(ga.allcnt, 3);
  EXPECT_EQ(ga.allsize, int(a_bytes));
  EXPECT_GE(ga.childtime, written_at);
  std::vector<tagGroupItem> root_items = t.Members(1);
  ASSERT_EQ(root_items.size(), 2u);
  EXPECT_EQ(root_items[0].md5, ga.md5) << "the root lists A's checksum";
  EXPECT_EQ(root.md5, Sum(root_folder) ^ ListChecksum(root_items));
  EXPECT_EQ(root.allcnt, 3 + 2) << "A's objects and the two folder objects";
  EXPECT_EQ(root.allsize, int(a_bytes + a_folder.size() + b_folder.size()));

  // One object changes: A's and the root's checksums move, B's stays; the
  // times of A and the root move forward.
  // Times are whole seconds: the change must fall in a later second than
  // every time read so far.
  const uint32_t latest = std::max({written_at, ga.childtime, root.childtime});
  ASSERT_TRUE(WaitUntil([&] { return uint32_t(time(nullptr)) > latest; }, std::chrono::seconds(3)));
  std::vector<uint8_t> changed(120, 0x42);
  a_items[1].md5 = Sum(changed);
  ASSERT_EQ(t.PutObject(a_items[1].id, a, 8, "t8", changed, a_items[1].md5), int64_t(a_items[1].id));
  uint32_t changed_at = t.PutGroup(a, 1, "A", Sum(a_folder), 2, {a_items[1]});
  t.UpdateSums(a_items[1].id);
  tagObjGroup ga2 = t.Group(a), gb2 = t.Group(b), root2 = t.Group(1);
  EXPECT_NE(ga2.md5, ga.md5);
  EXPECT_EQ(ga2.md5, Sum(a_folder) ^ ListChecksum(a_items));
  EXPECT_NE(root2.md5, root.md5);
  EXPECT_EQ(t.Members(1)[0].md5, ga2.md5);
  EXPECT_EQ(gb2.md5, gb.md5);
  EXPECT_EQ(gb2.childtime, gb.childtime) << "nothing changed below B";
  EXPECT_GE(ga2.childtime, changed_at);
  EXPECT_GT(ga2.childtime, ga.childtime);
  EXPECT_GT(root2.childtime, root.childtime);
  EXPECT_EQ(ga2.allsize, int(a_bytes - 900 + 120));

  // Into the recycle group: A's list and checksum drop the object, the
  // folder is re-encoded with two children, the recycle counters follow.
  tagObjRef ref{a, a_items[0].id, 7, {}};
  std::vector<uint8_t> del;
  Append(del, ref);
  ASSERT_TRUE(t.Ask(CMD_DEL_OBJ, 0, del));
  std::vector<tagGroupItem> after = t.Members(a);
  ASSERT_EQ(after.size(), 2u);
  tagObjGroup ga3 = t.Group(a);
  EXPECT_EQ(ga3.md5, Sum(Folder("A", 2)) ^ ListChecksum(after));
  EXPECT_EQ(ga3.allcnt, 2);
  EXPECT_EQ(t.Members(1)[0].md5, ga3.md5);
  tagObjGroup recycle = t.Group(kRecycleGroupId);
  EXPECT_EQ(recycle.allcnt, 1);
  EXPECT_EQ(recycle.allsize, 40);

  // Restored by sending the stored checksum again: no payload travels.
  ASSERT_EQ(t.PutObject(a_items[0].id, a, 7, "t7", {0}, a_items[0].md5), a_items[0].id);
  ASSERT_NE(t.PutGroup(a, 1, "A", Sum(a_folder), 2, {a_items[0]}), 0u);
  t.UpdateSums(a_items[0].id);
  EXPECT_EQ(t.Members(a).size(), 3u);
  EXPECT_EQ(t.Group(kRecycleGroupId).allcnt, 0);
  std::vector<uint8_t> ids;
  Append(ids, a_items[0].id);
  auto data = t.Ask(CMD_GET_OBJ_DATA, 0, ids);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->body.size(), sizeof(tagObjHead) + 40);
  EXPECT_EQ(At<tagObjHead>(data->body, 0).uoparentid, a);
  EXPECT_EQ(data->body.back(), 7) << "the stored payload came back";
  EXPECT_EQ(t.Group(a).allcnt, 3);
}

// Without a grant a friend's request ends without a reply; the session goes
// on.
TEST_F(ObjectSyncTest, AFriendWithoutAGrantIsRefusedSilently) {
  TreeClient owner(owner_), fnd(friend_);
  ASSERT_TRUE(owner.Ask(CMD_GET_SRV_OBJ_LIMIT, 0, {}));
  ASSERT_NE(owner.PutGroup(1, 0, "Root", 0, 0, {}), 0u);
  std::vector<uint8_t> body;
  Append(body, int64_t(base_));
  Append(body, int64_t(1));
  EXPECT_FALSE(fnd.Ask(CMD_GET_OBJ_GROUP_DATA, 0, body, 700));
  EXPECT_FALSE(fnd.Ask(CMD_GET_USER_OBJ_PATH, 0, body, 700));
  ASSERT_TRUE(friend_.Send(CMD_GET_TIME, 0));
  EXPECT_TRUE(friend_.ReceiveCmd(CMD_GET_TIME_REPLY));
  db_.Query("insert into user_objgrp_share values (" + std::to_string(base_) + ",1," +
            std::to_string(base_ + 1) + ",1)");
  auto path = fnd.Ask(CMD_GET_USER_OBJ_PATH, 0, body);
  db_.Query("delete from user_objgrp_share where userid=" + std::to_string(base_));
  ASSERT_TRUE(path);
  EXPECT_EQ(std::string(path->body.begin() + 16, path->body.end()), "/Root");
}

// A header list leaves nothing behind in the session: once the grant row is
// gone, the next request in that subtree is refused like one outside it.
TEST_F(ObjectSyncTest, AGrantRowRemovedCountsAtTheNextRequest) {
  TreeClient owner(owner_), fnd(friend_);
  ASSERT_TRUE(owner.Ask(CMD_GET_SRV_OBJ_LIMIT, 0, {}));
  ASSERT_NE(owner.PutGroup(1, 0, "Root", 0, 0, {}), 0u);
  int64_t shared = 0, inner = 0, other = 0;
  ASSERT_NE(owner.PutGroup(0, 1, "Shared", 0, 0, {}, &shared), 0u);
  ASSERT_NE(owner.PutGroup(0, shared, "Inner", 0, 0, {}, &inner), 0u);
  ASSERT_NE(owner.PutGroup(0, 1, "Other", 0, 0, {}, &other), 0u);
  const std::string grant_row =
      std::to_string(base_) + "," + std::to_string(shared) + "," + std::to_string(base_ + 1);
  ASSERT_TRUE(db_.Query("insert into user_objgrp_share values (" + grant_row + ",1)"));
  tagHdrListReq list{shared, 1, -1, 0, 100, base_};
  std::vector<uint8_t> body;
  Append(body, list);
  auto page = fnd.Ask(CMD_GET_OBJ_DATA_HDR_LIST, 0, body);
  db_.Query("delete from user_objgrp_share where userid=" + std::to_string(base_));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.size(), sizeof list) << "an empty page";

  auto group_data = [&](int64_t group, int timeout) {
    std::vector<uint8_t> b;
    Append(b, int64_t(base_));
    Append(b, group);
    return fnd.Ask(CMD_GET_OBJ_GROUP_DATA, 0, b, timeout).has_value();
  };
  EXPECT_FALSE(group_data(inner, 700)) << "below the listed group";
  EXPECT_FALSE(group_data(other, 700)) << "outside it";
  EXPECT_FALSE(group_data(shared, 700)) << "the listed group itself";
}

}  // namespace
