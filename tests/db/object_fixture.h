// What the object store's handler tests share: private object, share and
// attachment tables (temporary tables shadowing the shared ones on this connection),
// an owner and a friend, and requests built the way clients build them.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "codec/object_codec.h"
#include "crypto/checksum31.h"
#include "db/object_tables.h"
#include "db/object_tree.h"
#include "handler_fixture.h"
#include "protocol/command_codes.h"
#include "protocol/object_records.h"

// Default sender of every request built below, and the owner whose rows the readers query unless
// another is passed.
constexpr int64_t kOwner = 5001;
constexpr int64_t kFriend = 5002;

// Copies `length` bytes starting at `data` into a new vector; a length of 0 gives an empty vector.
inline std::vector<uint8_t> Bytes(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + length);
}
template <typename T>
void Append(std::vector<uint8_t>& out, const T& value) {
  // Writes the value's raw in-memory bytes, host byte order and any padding included: an int64_t
  // adds 8 bytes and a struct adds exactly sizeof of it.
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

// A folder object's payload with `children` as its child count.
inline std::vector<uint8_t> FolderPayload(const std::string& name, int children) {
  codec::FolderRecord folder;
  folder.name = name;
  folder.child_count = children;
  folder.attribute_a = 7;
  codec::PayloadContainer container;
  // A failed encode is recorded but does not stop the test, and whatever the container holds is
  // still returned.
  EXPECT_TRUE(codec::EncodeFolder(container, folder));
  return std::vector<uint8_t>(container.Bytes().begin(), container.Bytes().end());
}

inline tagGroupItem Item(int64_t id, uint32_t md5, uint8_t kind = 1, uint32_t stamp = 0) {
  // Value-initialised, so every field not set below is zero.
  tagGroupItem item{};
  item.id = id;
  item.md5 = md5;
  item.kind = kind;
  item.stamp = stamp;
  return item;
}

class ObjectStoreTest : public DbHandlerTest {
 protected:
  void SetUp() override {
    DbHandlerTest::SetUp();
    // A fatal failure in the base setup leaves no connection worth using, so no tables are made.
    if (HasFatalFailure()) return;
    // The object tables' statements, followed by those of the five share and attachment tables
    // picked out by name below.
    std::vector<std::string> statements = ObjectTableStatements();
    for (const SchemaTable& table : SchemaTables())
      if (table.name == std::string("user_objgrp_share") || table.name == std::string("user_atta_share") ||
          table.name == std::string("user_atta_info") || table.name == std::string("user_atta") ||
          table.name == std::string("obj_atta"))
        statements.insert(statements.end(), table.statements.begin(), table.statements.end());
    for (std::string statement : statements) {
      // rfind at position 0 is a prefix test; only statements opening with the 13 characters
      // "create table " are rewritten, and every other statement runs unchanged.
      if (statement.rfind("create table ", 0) == 0) statement.replace(0, 13, "create temporary table ");
      // Stops SetUp at the first statement the server refuses, printing both the statement and the
      // error.
      ASSERT_TRUE(db_.Query(statement)) << statement << ": " << db_.Error();
    }
  }

  // `param` carries the command's mode or count, and every request gets the same machine code.
  DbRequest Req(uint16_t cmd, const std::vector<uint8_t>& body, int32_t param = 0, int64_t my_id = kOwner) {
    DbRequest r = Request(cmd, body.data(), body.size(), my_id, kLoginUser);
    r.param = param;
    r.machine_code = 0x77;
    return r;
  }
  DbReply Do(uint16_t cmd, const std::vector<uint8_t>& body, int32_t param = 0, int64_t my_id = kOwner) {
    return Run(Req(cmd, body, param, my_id));
  }

  static tagObjGroup GroupRecord(int64_t id, int64_t parent, const std::string& name, uint32_t md5 = 0) {
    // Zero-initialised, with a fixed mtime, so records built with the same arguments compare byte
    // for byte.
    tagObjGroup g{};
    g.uoid = id;
    g.uoparentid = parent;
    g.mtime = 1700000000;
    g.md5 = md5;
    CopyObjName(g.name, name);
    return g;
  }
  // 335 (or 403 with an owner prefix); returns the written id, 0 without reply.
  int64_t SetGroup(const tagObjGroup& g, int mode, const std::vector<tagGroupItem>& list = {},
                   int64_t my_id = kOwner, bool share = false, int64_t owner = 0,
                   int32_t* reply_param = nullptr) {
    std::vector<uint8_t> body;
    // The 16-byte prefix is the owner id followed by an 8-byte zero, placed in front of the
    // record.
    if (share) {
      Append(body, owner);
      Append(body, int64_t(0));
    }
    Append(body, g);
    for (const tagGroupItem& item : list) Append(body, item);
    DbReply reply = Do(share ? CMD_SET_OBJ_SHARE_GROUP : CMD_SET_OBJ_GROUP_DATA, body, mode, my_id);
    // Only a single reply packet with a 12-byte body counts; any other shape returns 0 and leaves
    // *reply_param unchanged.
    if (reply.packets.size() != 1 || reply.packets[0].body.size() != 12) return 0;
    if (reply_param) *reply_param = reply.packets[0].param;
    int64_t id;
    // The written id is the first 8 bytes of the reply body.
    std::memcpy(&id, reply.packets[0].body.data(), 8);
    return id;
  }

  static tagObjHead Head(int64_t id, int64_t parent, int type, const std::string& name, uint32_t md5,
                         size_t datalen) {
    tagObjHead h{};
    h.uoid = id;
    h.uoparentid = parent;
    // `type` is narrowed to one byte and `datalen` to 32 bits.
    h.type = uint8_t(type);
    h.mtime = 1700000001;
    h.md5 = md5;
    h.datalen = int32_t(datalen);
    CopyObjName(h.name, name);
    return h;
  }
  // 337 (or 399) with one record; returns the id, 0 without reply.
  int64_t SetObject(const tagObjHead& h, const std::vector<uint8_t>& payload, int64_t my_id = kOwner,
                    bool share = false, int64_t owner = 0) {
    std::vector<uint8_t> body;
    if (share) {
      Append(body, owner);
      Append(body, int64_t(0));
    }
    Append(body, h);
    body.insert(body.end(), payload.begin(), payload.end());
    DbReply reply = Do(share ? CMD_SET_OBJ_SHARE_DATA : CMD_SET_OBJ_DATA, body, 1, my_id);
    // An object write's reply must be exactly 8 bytes, the id alone.
    if (reply.packets.size() != 1 || reply.packets[0].body.size() != 8) return 0;
    int64_t id;
    std::memcpy(&id, reply.packets[0].body.data(), 8);
    return id;
  }

  // A group with its folder object, written as a client does.
  void MakeGroup(int64_t id, int64_t parent, const std::string& name) {
    std::vector<uint8_t> folder = FolderPayload(name, 0);
    // The folder object goes in first, with its payload checksum as md5, and then the group
    // record. A failed ASSERT returns only from this helper, so callers must check
    // HasFatalFailure.
    ASSERT_EQ(SetObject(Head(id, parent, kFolderObjectType, name, Checksum31(folder.data(), folder.size()),
                             folder.size()),
                        folder),
              id);
    ASSERT_EQ(SetGroup(GroupRecord(id, parent, name), 0), id);
  }
  // The root group (1) and its folder object.
  void MakeRoot(const std::string& name = "Root") {
    // Here the group record is written before the folder object, and the object's md5 is fixed at
    // 1 rather than a checksum.
    ASSERT_EQ(SetGroup(GroupRecord(kRootGroupId, 0, name), 0), kRootGroupId);
    std::vector<uint8_t> folder = FolderPayload(name, 0);
    ASSERT_EQ(SetObject(Head(kRootGroupId, 0, kFolderObjectType, name, 1, folder.size()), folder),
              kRootGroupId);
  }

  // Group records through 329 (owner's own view).
  tagObjGroup GroupInfo(int64_t id, int64_t owner = kOwner) {
    std::vector<uint8_t> body;
    Append(body, owner);
    Append(body, id);
    // Body is owner then id, param 1, sent as that owner.
    DbReply reply = Run(Req(CMD_GET_OBJ_GROUP_INFO, body, 1, owner));
    EXPECT_EQ(reply.packets.size(), 1u);
    if (reply.packets.size() != 1) return {};
    // A reply carrying no record makes at(0) throw std::out_of_range.
    return Records<tagObjGroup>(reply.packets[0]).at(0);
  }
  std::vector<tagGroupItem> MemberList(int64_t id, int64_t owner = kOwner) {
    // Reads the list straight from the database, bypassing the handlers; a group without a list
    // yields an empty vector.
    ObjectTree tree(db_, owner, 2000000000);
    return tree.ReadMemberList(id).value_or(std::vector<tagGroupItem>{});
  }
  // A column of an object row ("" without a row).
  std::string ObjectColumn(int64_t id, const std::string& column, int64_t owner = kOwner) {
    // `column` is pasted into the SQL as written, so it may also be an expression.
    SqlRows rows(db_, "select " + column + " from user_obj_0 where userid=" + std::to_string(owner) +
                          " and uoid=" + std::to_string(id));
    // Only the first row's first column is returned.
    for (const SqlRow& row : rows) return row.Str(0);
    return "";
  }
  bool GroupRowExists(int64_t id, int64_t owner = kOwner) {
    // Exactly one row counts as existing; zero rows or duplicate rows both give false.
    return Number("select count(*) from user_obj_group_0 where userid=" + std::to_string(owner) +
                  " and uoid=" + std::to_string(id)) == 1;
  }
  void Grant(int64_t group, int64_t friend_id, int32_t flag, int64_t owner = kOwner) {
    // "replace into" overwrites a row that collides on a unique key instead of failing, so
    // granting the same group twice leaves only the latest flag.
    ASSERT_TRUE(db_.Query("replace into user_objgrp_share values (" + std::to_string(owner) + "," +
                          std::to_string(group) + "," + std::to_string(friend_id) + "," +
                          std::to_string(flag) + ")"))
        << db_.Error();
  }
};
