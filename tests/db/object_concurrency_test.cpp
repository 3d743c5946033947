// An owner and friends with write rights write one tree at the same moment
// through a real server (two database threads) and the private MariaDB:
// adding objects (entry merged into the group's list first, as clients
// should), moving, deleting and restoring them, while another friend looks
// the moved objects up. Afterwards every invariant a client relies on is
// checked from the rows: each acknowledged object is where its last
// acknowledged write put it; each member list names every live child once
// and nothing else; each group's checksum is its folder object's XOR its
// list's; each parent's entry carries its child's checksum up to the root;
// allcnt and allsize are the subtree's rows; the recycle figures are the
// deleted rows. A reader never sees a moved object in the recycle group.
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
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

namespace {

constexpr uint64_t kPc = 0x0505050505050505ull;
constexpr int kFriends = 3;  // writers besides the owner
constexpr int kStepsPerWriter = 40;
constexpr int kMovedObjects = 6;  // the owner's objects that only move (the reader's)
constexpr uint8_t kMarkType = 7;
constexpr int64_t kFollowedId = 1100000;

// One session writing into `owner`'s tree: its own (owner 0) or a friend's
// (the share commands with the owner in front). Every request is fenced
// by a time request, so a missing reply is known to be missing.
class Writer {
 public:
  Writer(KmClient& client, int64_t owner, bool is_owner) : c_(client), owner_(owner), is_owner_(is_owner) {}

  std::vector<ClientPacket> Ask(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body) {
    std::vector<ClientPacket> replies;
    if (!c_.Send(cmd, param, body.data(), body.size()) || !c_.Send(CMD_GET_TIME, 0)) return replies;
    while (auto packet = c_.Receive(10000)) {
      if (packet->head.nCmd == CMD_GET_TIME_REPLY) break;
      if (packet->head.nCmd == cmd + 1) replies.push_back(*packet);
    }
    return replies;
  }
  // 335 / 403 mode 4: merges `items` into the group's stored list; the
  // group's checksum comes from its folder object.
  bool Merge(int64_t group, const std::vector<tagGroupItem>& items) {
    std::vector<uint8_t> body = Prefix();
    tagObjGroup g{};
    g.uoid = group;
    g.mtime = 1700000000;
    Append(body, g);
    for (const tagGroupItem& item : items) Append(body, item);
    auto replies = Ask(is_owner_ ? CMD_SET_OBJ_GROUP_DATA : CMD_SET_OBJ_SHARE_GROUP, 4, body);
    return replies.size() == 1 && replies[0].head.nParam == 1 && At<int64_t>(replies[0].body, 0) == group;
  }
  // 337 / 399: an object write (also a move or a restore).
  bool Put(int64_t id, int64_t parent, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body = Prefix();
    Append(body, Head(id, parent, kMarkType, "c" + std::to_string(id), data));
    body.insert(body.end(), data.begin(), data.end());
    auto replies = Ask(is_owner_ ? CMD_SET_OBJ_DATA : CMD_SET_OBJ_SHARE_DATA, 1, body);
    return replies.size() == 1 && At<int64_t>(replies[0].body, 0) == id;
  }
  // 339: totals from the id's parent up, and the id's checksum up.
  bool Sums(int64_t id) {
    std::vector<uint8_t> body;
    Append(body, id);
    Append(body, owner_);
    return Ask(CMD_UPDATE_OBJ_GROUP_SUM, 0, body).empty();
  }
  // 343 mode 0: into the recycle group.
  bool Delete(int64_t parent, int64_t id) {
    std::vector<uint8_t> body;
    Append(body, tagObjRef{parent, id, kMarkType, {}});
    Append(body, owner_);
    return Ask(CMD_DEL_OBJ, 0, body).size() == 1;
  }
  // What a client does to place an object: the entry first, so that no
  // other device's merge in between takes the object for a dropped one,
  // then the object, then the sums.
  bool Place(int64_t id, int64_t parent, const std::vector<uint8_t>& data) {
    return Merge(parent, {tagGroupItem{id, 0, Sum(data), kMarkType, {}}}) && Put(id, parent, data) &&
           Sums(id) && Sums(parent);
  }

 private:
  std::vector<uint8_t> Prefix() const {
    std::vector<uint8_t> body;
    if (!is_owner_) {
      Append(body, owner_);
      Append(body, int64_t(0));
    }
    return body;
  }
  KmClient& c_;
  int64_t owner_;
  bool is_owner_;
};

// What the test knows of an object: its last acknowledged place.
struct Known {
  bool live = false;
  int64_t parent = 0;
  std::vector<uint8_t> data;
};

class ObjectConcurrencyTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    base_ = 4000000 + (getpid() % 50000) * 10;
    server_.AddSettings(DatabaseSettingsJson(config_));
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    ASSERT_TRUE(EnsureSchema(db_)) << db_.Error();
    for (int i = 0; i < kUsers; ++i)
      ASSERT_TRUE(AddUserAccount(db_, base_ + i, "conc" + std::to_string(base_ + i), kPc)) << db_.Error();
    for (int i = 0; i < kUsers; ++i)
      ASSERT_TRUE(LogInUserWhenDatabaseIsUp(clients_[i], server_.port(), "conc" + std::to_string(base_ + i),
                                            base_ + i, kPc))
          << "no user login";
    Clean();
    Writer owner(clients_[0], base_, true);
    ASSERT_FALSE(owner.Ask(CMD_GET_SRV_OBJ_LIMIT, 0, {}).empty());  // makes the object tables
    BuildTree(owner);
  }
  void TearDown() override {
    Clean();
    db_.Query("delete from user where id between " + std::to_string(base_) + " and " +
              std::to_string(base_ + kUsers - 1));
  }
  void Clean() {
    for (const char* table : {"user_obj_0", "user_obj_group_0", "user_objgrp_share"})
      db_.Query(std::string("delete from ") + table + " where userid=" + std::to_string(base_));
  }
  std::string Owner() const { return std::to_string(base_); }

  // Root(1) / G / S; every friend but the reader may read, write and
  // delete in G, the reader only read.
  void BuildTree(Writer& owner) {
    g_ = 1000001;
    s_ = 1000002;
    std::vector<uint8_t> root = Folder("Root"), g = Folder("G"), s = Folder("S");
    ASSERT_TRUE(owner.Put(kRootGroupId, 0, root));
    tagObjGroup record{};
    record.uoid = kRootGroupId;
    record.mtime = 1700000000;
    ASSERT_EQ(owner.Ask(CMD_SET_OBJ_GROUP_DATA, 0, Bytes(record)).size(), 1u);
    for (auto [id, parent, folder] : {std::tuple{g_, kRootGroupId, g}, std::tuple{s_, g_, s}}) {
      ASSERT_TRUE(owner.Merge(parent, {tagGroupItem{id, 0, Sum(folder), kFolderObjectType, {}}}));
      ASSERT_TRUE(owner.Put(id, parent, folder));
      record.uoid = id;
      record.uoparentid = parent;
      record.md5 = Sum(folder);
      ASSERT_EQ(owner.Ask(CMD_SET_OBJ_GROUP_DATA, 0, Bytes(record)).size(), 1u);
    }
    ASSERT_TRUE(owner.Sums(s_) && owner.Sums(g_));
    for (int i = 1; i < kUsers; ++i) {
      std::vector<uint8_t> grant;
      Append(grant, g_);
      Append(grant, base_ + i);
      Append(grant, int32_t(i == kReader ? kShareRead : kShareAll));
      Append(grant, int32_t(0));
      ASSERT_EQ(owner.Ask(CMD_SET_USER_OBJ_SHARE, 0, grant).size(), 1u);
    }
    // The objects the reader follows, in G at first.
    for (int k = 0; k < kMovedObjects; ++k) {
      int64_t id = kFollowedId + k;
      Known& known = objects_[id];
      known.data = std::vector<uint8_t>(40 + k, uint8_t(k));
      ASSERT_TRUE(owner.Place(id, g_, known.data));
      known.live = true;
      known.parent = g_;
    }
    CheckInvariants("the tree as built");
  }
  static bool IsFollowed(int64_t id) { return id >= kFollowedId && id < kFollowedId + kMovedObjects; }
  static std::vector<uint8_t> Bytes(const tagObjGroup& g) {
    std::vector<uint8_t> body;
    Append(body, g);
    return body;
  }

  // One writer's steps: the owner adds, moves, deletes and restores; a
  // friend adds and deletes. Each writer works on objects of its own, in
  // the groups all share. Returns what went wrong.
  std::vector<std::string> RunWriter(int index, std::map<int64_t, Known>& mine) {
    std::vector<std::string> errors;
    Writer w(clients_[index], base_, index == 0);
    std::mt19937 random(unsigned(index * 7919 + 1));
    int64_t next_id = 2000000 + int64_t(index) * 10000;
    auto other = [&](int64_t group) { return group == g_ ? s_ : g_; };
    for (int step = 0; step < kStepsPerWriter; ++step) {
      std::vector<int64_t> live, deleted;
      for (auto& [id, known] : mine) (known.live ? live : deleted).push_back(id);
      int action = int(random() % 10);
      if (index != 0) action = action < 5 ? 0 : 9;  // friends add and delete (a share write never moves)
      if (live.empty() || action < 4) {
        int64_t id = next_id++;
        int64_t parent = random() % 2 ? g_ : s_;
        Known known{true, parent, std::vector<uint8_t>(20 + random() % 200, uint8_t(random()))};
        if (!w.Place(id, parent, known.data))
          errors.push_back("add " + std::to_string(id) + " not acknowledged");
        mine[id] = known;
        continue;
      }
      int64_t id = live[random() % live.size()];
      Known& known = mine[id];
      if (action < 6 || IsFollowed(id)) {  // move (owner; the followed objects only move)
        int64_t to = other(known.parent);
        if (!w.Place(id, to, known.data))
          errors.push_back("move " + std::to_string(id) + " not acknowledged");
        known.parent = to;
      } else if (action < 8 && !deleted.empty()) {  // restore (owner)
        int64_t back = deleted[random() % deleted.size()];
        Known& gone = mine[back];
        int64_t to = random() % 2 ? g_ : s_;
        if (!w.Place(back, to, gone.data))
          errors.push_back("restore " + std::to_string(back) + " not acknowledged");
        gone.live = true;
        gone.parent = to;
      } else {  // delete
        if (!w.Delete(known.parent, id))
          errors.push_back("delete " + std::to_string(id) + " not acknowledged");
        known.live = false;
        known.parent = kRecycleGroupId;
      }
    }
    return errors;
  }

  // The reader looks the moved objects up (341, lookup mode) while the
  // owner moves them: each must be live in G or S every time.
  int ReadWhileMoving(std::atomic<bool>& stop, int* lookups) {
    Writer r(clients_[kReader], base_, false);
    std::vector<uint8_t> request;
    Append(request, tagHdrListReq{g_, 0, -1, 0, 100, base_});
    for (int k = 0; k < kMovedObjects; ++k) Append(request, int64_t(kFollowedId + k));
    int seen_deleted = 0;
    while (!stop) {
      auto replies = r.Ask(CMD_GET_OBJ_DATA_HDR_LIST, 0, request);
      ++*lookups;
      // A friend gets no answer at all when one of them is out of reach
      // (in the recycle group).
      if (replies.size() != 1) {
        ++seen_deleted;
        continue;
      }
      for (int k = 0; k < kMovedObjects; ++k) {
        tagObjHead head = At<tagObjHead>(replies[0].body, sizeof(tagHdrListReq) + k * sizeof(tagObjHead));
        if (head.delflag != 0 || (head.uoparentid != g_ && head.uoparentid != s_)) ++seen_deleted;
      }
    }
    return seen_deleted;
  }

  std::vector<tagGroupItem> StoredList(int64_t group, uint32_t* md5) {
    SqlRows rows(db_, "select md5,data from user_obj_group_0 where userid=" + Owner() +
                          " and uoid=" + std::to_string(group));
    for (const SqlRow& row : rows) {
      *md5 = Md5FromSql(row.Int64(0));
      std::string_view bytes = row.Bytes(1);
      return ParseMemberList(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    ADD_FAILURE() << "no group row " << group;
    return {};
  }
  int64_t Number(const std::string& sql) {
    int64_t value = 0;
    DoAndGetSqlTowValue(db_, sql, &value, nullptr);
    return value;
  }
  // The subtree's rows below a group: objects directly in it, then its subgroups'.
  std::pair<int64_t, int64_t> SubtreeRows(int64_t group) {
    int64_t count = 0, size = 0;
    DoAndGetSqlTowValue(db_,
                        "select count(*),coalesce(sum(datalen),0) from user_obj_0 where userid=" + Owner() +
                            " and uoparentid=" + std::to_string(group),
                        &count, &size);
    std::vector<int64_t> subgroups;
    for (const SqlRow& row : SqlRows(db_, "select uoid from user_obj_group_0 where userid=" + Owner() +
                                              " and uoparentid=" + std::to_string(group)))
      subgroups.push_back(row.Int64(0));
    for (int64_t sub : subgroups) {
      auto [c, s] = SubtreeRows(sub);
      count += c;
      size += s;
    }
    return {count, size};
  }

  void CheckInvariants(const std::string& when) {
    SCOPED_TRACE(when);
    const std::map<int64_t, int64_t> parent_of = {{kRootGroupId, 0}, {g_, kRootGroupId}, {s_, g_}};
    for (auto [group, parent] : parent_of) {
      SCOPED_TRACE("group " + std::to_string(group));
      uint32_t md5 = 0;
      std::vector<tagGroupItem> items = StoredList(group, &md5);
      // Every live child once, nothing else.
      std::multiset<int64_t> listed;
      for (const tagGroupItem& item : items) listed.insert(item.id);
      std::multiset<int64_t> live;
      for (const SqlRow& row : SqlRows(db_, "select uoid from user_obj_0 where userid=" + Owner() +
                                                " and delflag=0 and uoparentid=" + std::to_string(group)))
        live.insert(row.Int64(0));
      EXPECT_EQ(listed, live);
      // The group's checksum: its folder object's XOR its list's.
      uint32_t folder = Md5FromSql(Number("select md5 from user_obj_0 where userid=" + Owner() +
                                          " and uoid=" + std::to_string(group)));
      EXPECT_EQ(md5, folder ^ ListChecksum(items));
      // Every entry carries its child's checksum: a subgroup's group
      // checksum, an object's own.
      for (const tagGroupItem& item : items) {
        const std::string id = std::to_string(item.id);
        uint32_t child = parent_of.count(item.id)
                             ? Md5FromSql(Number("select md5 from user_obj_group_0 where userid=" + Owner() +
                                                 " and uoid=" + id))
                             : Md5FromSql(Number("select md5 from user_obj_0 where userid=" + Owner() +
                                                 " and uoid=" + id));
        EXPECT_EQ(item.md5, child) << "entry " << id;
      }
      // The totals are the subtree's rows.
      auto [count, size] = SubtreeRows(group);
      EXPECT_EQ(Number("select allcnt from user_obj_group_0 where userid=" + Owner() +
                       " and uoid=" + std::to_string(group)),
                count);
      EXPECT_EQ(Number("select allsize from user_obj_group_0 where userid=" + Owner() +
                       " and uoid=" + std::to_string(group)),
                size);
    }
    // Every object where its last acknowledged write put it.
    for (auto& [id, known] : objects_) {
      SqlRows rows(db_, "select uoparentid,delflag from user_obj_0 where userid=" + Owner() +
                            " and uoid=" + std::to_string(id));
      std::string stored = "no row";
      for (const SqlRow& row : rows) stored = row.Str(0) + "/" + row.Str(1);
      EXPECT_EQ(stored, std::to_string(known.parent) + "/" + (known.live ? "0" : "1")) << "object " << id;
    }
    // The recycle figures are the deleted rows.
    Writer owner(clients_[0], base_, true);
    auto figures = owner.Ask(CMD_GET_SRV_OBJ_LIMIT, 0, {});
    ASSERT_EQ(figures.size(), 1u);
    tagObjLimit limit = At<tagObjLimit>(figures[0].body, 0);
    int64_t count = 0, size = 0;
    DoAndGetSqlTowValue(
        db_,
        "select count(*),coalesce(sum(datalen),0) from user_obj_0 where userid=" + Owner() + " and delflag=1",
        &count, &size);
    EXPECT_EQ(limit.recycle_allcnt, count);
    EXPECT_EQ(limit.recycle_allsize, size);
    EXPECT_EQ(limit.root_allcnt, SubtreeRows(kRootGroupId).first);
  }

  static constexpr int kUsers = kFriends + 2;  // owner, writing friends, reader
  static constexpr int kReader = kFriends + 1;
  int64_t base_ = 0, g_ = 0, s_ = 0;
  ServerProcess server_;
  KmClient clients_[kUsers];
  std::map<int64_t, Known> objects_;
};

TEST_F(ObjectConcurrencyTest, WritersOfOneTreeLoseNothingAndReadersSeeNoHalfMove) {
  const size_t diag_before = server_.DiagLog().size();
  // The owner starts with the objects the reader follows.
  std::vector<std::map<int64_t, Known>> mine(kFriends + 1);
  mine[0] = objects_;
  std::vector<std::vector<std::string>> errors(kFriends + 1);
  std::atomic<bool> stop{false};
  int lookups = 0, seen_deleted = 0;
  std::thread reader([&] { seen_deleted = ReadWhileMoving(stop, &lookups); });
  std::vector<std::thread> writers;
  for (int i = 0; i <= kFriends; ++i) writers.emplace_back([&, i] { errors[i] = RunWriter(i, mine[i]); });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  for (int i = 0; i <= kFriends; ++i) {
    for (const std::string& e : errors[i]) ADD_FAILURE() << "writer " << i << ": " << e;
    for (auto& [id, known] : mine[i]) objects_[id] = known;
  }
  EXPECT_EQ(seen_deleted, 0) << "in " << lookups << " lookups";
  EXPECT_GT(lookups, 0);
  CheckInvariants("after the concurrent writers");
  std::string diag = server_.DiagLog().substr(diag_before);
  size_t retries = 0;
  for (size_t at = 0; (at = diag.find("deadlock,try again", at)) != std::string::npos; ++at) ++retries;
  RecordProperty("deadlock_retries", int(retries));
  EXPECT_EQ(diag.find("deadlock,gave up"), std::string::npos);
  printf("objects %zu, reader lookups %d, deadlock retries %zu\n", objects_.size(), lookups, retries);
}

}  // namespace
