/*
 * Runs one owner's statements on the shared object tables for the object commands: parent lookups,
 * member lists, level-by-level deletes, checksum and total updates, and the recycle group's state.
 * Every statement uses the connection, owner and current time the ObjectTree holds. A group's
 * member list is a blob of tagGroupItem entries. Its stored checksum is ListChecksum of the
 * entries XORed with the checksum of the group's folder object, which carries the group's id;
 * RemoveFromMemberList and PropagateChecksum both keep that pairing. The recycle group's md5
 * column serves as a state: 1 means its counters are stale, and 2 means MarkRecycleDirty has
 * recounted them.
 */
#include "db/object_tree.h"

#include <algorithm>
#include <cstring>

#include "codec/object_codec.h"
#include "crypto/checksum31.h"
#include "db/object_tables.h"
#include "db/sql_runner.h"
#include "foundation/alloc.h"
#include "foundation/diag_log.h"

namespace {

constexpr int kMaxParentWalk = 100;

using ll = long long;

}  // namespace

// For example, {4, 9} gives "(4,9)"; the closing parenthesis replaces the last comma, so callers
// must pass at least one id.
std::string IdListText(const std::vector<int64_t>& ids) {
  std::string text = "(";
  for (int64_t id : ids) text += std::to_string(id) + ",";
  text.back() = ')';
  return text;
}

int64_t ObjectTree::ObjectParent(int64_t uoid) {
  return DoAndGetSqlRowNum64(
      db_, SqlFormat("select uoparentid from user_obj_%lld where userid=%lld and uoid=%lld", kObjTableSuffix,
                     ll(owner_), ll(uoid)));
}

int64_t ObjectTree::GroupParent(int64_t group) {
  return DoAndGetSqlRowNum64(
      db_, SqlFormat("select uoparentid from user_obj_group_%lld where userid=%lld and uoid=%lld",
                     kObjTableSuffix, ll(owner_), ll(group)));
}

StoredPlace ObjectTree::PlaceIn(const char* table, int64_t id) {
  StoredPlace place;
  SqlRows rows(db_, SqlFormat("select uoparentid from %s%lld where userid=%lld and uoid=%lld", table,
                              kObjTableSuffix, ll(owner_), ll(id)));
  // read reports whether the select ran and exists reports whether it found a row; only the first
  // row is used.
  place.read = rows.ok();
  for (const SqlRow& row : rows) {
    place.exists = true;
    place.parent = row.Int64(0);
    break;
  }
  return place;
}

StoredPlace ObjectTree::ObjectPlace(int64_t uoid) {
  return PlaceIn("user_obj_", uoid);
}

StoredPlace ObjectTree::GroupPlace(int64_t group) {
  return PlaceIn("user_obj_group_", group);
}

bool ObjectTree::WouldNestInItself(int64_t group, int64_t parent) {
  // True when the group would become its own parent or is an ancestor of the proposed parent.
  return parent == group || IsObjGroupParentId(parent, group);
}

// Length, checksum and list in one statement: a list read in two steps
// could change in between (read zero-filled when it shrank).
std::optional<StoredMemberList> ObjectTree::ReadStoredList(int64_t group) {
  SqlRows rows(db_,
               SqlFormat("select datalen,md5,data from user_obj_group_%lld where userid=%lld and uoid=%lld",
                         kObjTableSuffix, ll(owner_), ll(group)));
  // Only a failed select gives nullopt; a missing row gives exists false and no entries.
  if (!rows) return std::nullopt;
  StoredMemberList stored;
  for (const SqlRow& row : rows) {
    stored.exists = true;
    stored.md5 = Md5FromSql(row.Int64(1));
    std::string_view bytes = row.Bytes(2);
    // The length column is clamped to the blob's real size and to 0; for example, a datalen of 48
    // over a 32-byte blob parses 32 bytes.
    const int64_t length = std::max<int64_t>(0, std::min<int64_t>(row.Int64(0), int64_t(bytes.size())));
    stored.items = ParseMemberList(reinterpret_cast<const uint8_t*>(bytes.data()), size_t(length));
    break;
  }
  return stored;
}

std::optional<std::vector<tagGroupItem>> ObjectTree::ReadMemberList(int64_t group) {
  std::optional<StoredMemberList> stored = ReadStoredList(group);
  if (!stored) return std::nullopt;
  return std::move(stored->items);
}

bool ObjectTree::WriteMemberList(int64_t group, const std::vector<tagGroupItem>& items, uint32_t md5) {
  std::string sql = SqlFormat(
      "update user_obj_group_%lld set md5=%d,datalen=%d,data=? where userid=%lld and uoid=%lld",
      kObjTableSuffix, Md5Sql(md5), int(items.size() * sizeof(tagGroupItem)), ll(owner_), ll(group));
  // An empty blob still binds one (empty) parameter.
  static const uint8_t kNothing = 0;
  // An empty list binds a pointer to a static byte, with length 0, instead of the vector's data.
  const void* data = items.empty() ? static_cast<const void*>(&kNothing) : items.data();
  // A return of 0 from SaveBlobOpt counts as success.
  return SaveBlobOpt(db_, sql, data, items.size() * sizeof(tagGroupItem)) == 0;
}

// Reads the payload of the group's folder object (same id as the group), decodes it, sets its
// child count and returns Checksum31 of the re-encoded folder; a missing payload or a failed
// decode or encode gives 0.
uint32_t ObjectTree::FolderChecksum(int64_t group, int child_count) {
  std::string payload;
  {
    SqlRows rows(db_, SqlFormat("select data from user_obj_%lld where userid=%lld and uoid=%lld",
                                kObjTableSuffix, ll(owner_), ll(group)));
    for (const SqlRow& row : rows) {
      payload = std::string(row.Bytes(0));
      break;
    }
  }
  if (payload.empty()) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  const size_t length = payload.size();
  codec::PayloadContainer stored(kFolderObjectType, std::span<const uint8_t>(bytes, length));
  codec::DecodedObject decoded;
  if (codec::DecodeObject(stored, 0, &decoded) <= 0) return 0;
  const codec::FolderRecord* folder = decoded.As<codec::FolderRecord>();
  if (!folder) return 0;
  codec::FolderRecord changed = *folder;
  changed.child_count = child_count;
  codec::PayloadContainer encoded;
  if (!codec::EncodeFolder(encoded, changed)) return 0;
  return Checksum31(encoded.Bytes().data(), encoded.Size());
}

bool ObjectTree::RemoveFromMemberList(int64_t group, std::span<const tagObjRef> refs) {
  // A group of 0 or an empty refs list does nothing and reports false; a failed list read also
  // reports false.
  if (group == 0 || refs.empty()) return false;
  std::optional<std::vector<tagGroupItem>> items = ReadMemberList(group);
  if (!items) return false;
  size_t before = items->size();
  std::erase_if(*items, [&](const tagGroupItem& item) {
    for (const tagObjRef& ref : refs)
      if (ref.uoid == item.id) return true;
    return false;
  });
  // When nothing matched, the list and checksums stay as they are and the call succeeds.
  if (items->size() == before) return true;
  // The folder object's checksum is rewritten for the new child count first. The list's checksum
  // then becomes ListChecksum of the remaining entries XOR that value. For example, removing one
  // of three entries re-encodes the folder with a child count of 2.
  uint32_t folder = FolderChecksum(group, int(items->size()));
  db_.Query(SqlFormat("update user_obj_%lld set md5=%d where userid=%lld and uoid=%lld", kObjTableSuffix,
                      Md5Sql(folder), ll(owner_), ll(group)));
  return WriteMemberList(group, *items, ListChecksum(*items) ^ folder);
}

bool ObjectTree::DeleteLevel(const std::string& select_sql, int& mode, std::string& next_sql) {
  std::vector<int64_t> ids;
  {
    SqlRows rows(db_, select_sql);
    if (!rows) {
      WriteLog(kLogError, "CDbSrv::DeleteUserObjBySelectGroupSql Error,MYSQL_QUERY,%s", db_.Error().c_str());
      return false;
    }
    for (const SqlRow& row : rows) ids.push_back(row.Int64(0));
  }
  next_sql.clear();
  if (ids.empty()) return true;
  const std::string in = IdListText(ids);
  // Both recycle modes move the selected groups' folder objects to the recycle group with delflag
  // 1; only kDeleteToRecycle also drops them from their parent's member list. mode then becomes
  // kDeleteMarkInside through the reference, so deeper levels of the same delete only flag their
  // contents.
  if (mode == kDeleteToRecycle || mode == kDeleteToRecycleKeep) {
    std::vector<tagObjRef> refs;
    {
      SqlRows rows(
          db_, SqlFormat("select uoid,uoparentid,type from user_obj_%lld where userid=%lld and uoid in %s",
                         kObjTableSuffix, ll(owner_), in.c_str()));
      if (!rows) {
        WriteLog(kLogError, "CDbSrv::DeleteUserObjBySelectGroupSql Error,MYSQL_QUERY,%s",
                 db_.Error().c_str());
        return false;
      }
      for (const SqlRow& row : rows) refs.push_back(tagObjRef{row.Int64(1), row.Int64(0), row.Int(2), {}});
    }
    // The ids are expected to share one parent: the first row's.
    if (mode == kDeleteToRecycle && !refs.empty() && refs[0].parent != 0)
      RemoveFromMemberList(refs[0].parent, refs);
    db_.Query(SqlFormat("update user_obj_%lld set uoparentid=%d,delflag=1 where userid=%lld and uoid in %s",
                        kObjTableSuffix, int(kRecycleGroupId), ll(owner_), in.c_str()));
    mode = kDeleteMarkInside;
  }
  // Erase removes the objects inside the selected groups and the groups' own folder objects.
  if (mode == kDeleteErase) {
    db_.Query(SqlFormat("delete from user_obj_%lld where userid=%lld and uoparentid in %s", kObjTableSuffix,
                        ll(owner_), in.c_str()));
    db_.Query(SqlFormat("delete from user_obj_%lld where userid=%lld and uoid in %s", kObjTableSuffix,
                        ll(owner_), in.c_str()));
  }
  db_.Query(SqlFormat("delete from user_obj_group_%lld where userid=%lld and uoid in %s", kObjTableSuffix,
                      ll(owner_), in.c_str()));
  if (mode == kDeleteMarkInside)
    db_.Query(
        SqlFormat("update user_obj_%lld set delflag=1 where userid=%lld and uoparentid in %s and delflag=0",
                  kObjTableSuffix, ll(owner_), in.c_str()));
  // The next level is the child groups of the groups just handled; next_sql stays empty when this
  // level selected nothing.
  next_sql = SqlFormat("select uoid from user_obj_group_%lld where userid=%lld and uoparentid in %s",
                       kObjTableSuffix, ll(owner_), in.c_str());
  return true;
}

// Level by level rather than recursively: every level deletes the group
// rows it selected, so the walk ends even on a circular chain.
bool ObjectTree::DeleteBySelect(const std::string& select_sql, int mode) {
  std::string sql = select_sql;
  bool first = true;
  while (!sql.empty()) {
    std::string next;
    // A failure on the first level reports false; a later failure reports true, because the levels
    // above were already changed.
    if (!DeleteLevel(sql, mode, next)) return !first;
    first = false;
    sql = std::move(next);
  }
  return true;
}

// Each step copies a group's checksum into its entry in the parent's member list and re-derives
// the parent's stored checksum while keeping the folder part. own is the old stored checksum XOR
// ListChecksum of the old list, and the new checksum is own XOR ListChecksum of the updated list.
// The walk stops at a top group, a parent with no entries, an entry already up to date, or after
// depth levels. For example, depth 2 updates the parent and the grandparent, while a depth below 1
// never reaches the limit.
void ObjectTree::PropagateChecksum(int64_t group, int depth) {
  for (;; --depth) {
    int64_t parent = 0;
    uint32_t md5 = 0;
    {
      SqlRows rows(db_,
                   SqlFormat("select uoparentid,md5 from user_obj_group_%lld where userid=%lld and uoid=%lld",
                             kObjTableSuffix, ll(owner_), ll(group)));
      if (!rows) {
        WriteLog(kLogError, "CDbSrv::RecalcUserObjGroupMd5 Error,MYSQL_QUERY,%s", db_.Error().c_str());
        return;
      }
      for (const SqlRow& row : rows) {
        parent = row.Int64(0);
        md5 = Md5FromSql(row.Int64(1));
        break;
      }
    }
    // A group without a row also leaves parent at 0.
    if (parent == 0) return;
    // The parent's checksum and list from one statement: the folder
    // object's part of the checksum is worked out from the pair.
    std::optional<StoredMemberList> stored = ReadStoredList(parent);
    if (!stored || stored->items.empty()) return;
    std::vector<tagGroupItem>* items = &stored->items;
    uint32_t own = ListChecksum(*items) ^ stored->md5;
    auto entry = std::find_if(items->begin(), items->end(),
                              [&](const tagGroupItem& item) { return item.id == group && item.md5 != md5; });
    if (entry == items->end()) return;
    entry->md5 = md5;
    WriteMemberList(parent, *items, own ^ ListChecksum(*items));
    if (depth == 1) return;
    group = parent;
  }
}

void ObjectTree::MarkRecycleDirty(bool recount) {
  int64_t state =
      DoAndGetSqlRowNum64(db_, SqlFormat("select md5 from user_obj_group_%lld where userid=%lld and uoid=%d",
                                         kObjTableSuffix, ll(owner_), int(kRecycleGroupId)));
  // With recount, the counters are rebuilt only from state 1: every object of the owner with
  // delflag 1 is counted and summed, and state 2 is stored with the totals.
  if (recount) {
    if (state != 1) return;
    int64_t count = 0, size = 0;
    DoAndGetSqlTowValue(
        db_,
        SqlFormat("select count(datalen),sum(datalen) from user_obj_%lld where userid=%lld and delflag=1",
                  kObjTableSuffix, ll(owner_)),
        &count, &size);
    db_.Query(
        SqlFormat("update user_obj_group_%lld set md5=2,allcnt=%d,allsize=%d where userid=%lld and uoid=%d",
                  kObjTableSuffix, int(count), int(size), ll(owner_), int(kRecycleGroupId)));
    return;
  }
  // Otherwise the state is set to 1: a read of 0 inserts the recycle group row already in state 1,
  // and any other value except 1 is updated to 1.
  if (state == 1) return;
  if (state == 0)
    db_.Query(SqlFormat(
        "insert into user_obj_group_%lld(userid,uoid,uoparentid,savemerge,shareflag,childcnt,allcnt,"
        "allsize,macid,mtime,childtime,name,md5,datalen,data) values(%lld,%d,0,0,0,0,0,0,0,%u,0,'',1,0,'')",
        kObjTableSuffix, ll(owner_), int(kRecycleGroupId), now_));
  else
    db_.Query(SqlFormat("update user_obj_group_%lld set md5=1 where userid=%lld and uoid=%d", kObjTableSuffix,
                        ll(owner_), int(kRecycleGroupId)));
}

// A group's allcnt and allsize are its direct objects plus the sums stored on its child groups, so
// the children must be current first. For example, 3 objects totalling 300 bytes plus one child
// group with 5 and 500 give 8 and 800. Going upward follows the parent of the group's folder
// object for at most 100 levels and stops at 0 or below.
void ObjectTree::UpdateGroupTotals(int64_t group, bool upward) {
  for (int visited = 0; group != 0 && visited < kMaxParentWalk; ++visited) {
    int64_t c1 = 0, s1 = 0, c2 = 0, s2 = 0;
    DoAndGetSqlTowValue(
        db_,
        SqlFormat("select count(datalen),sum(datalen) from user_obj_%lld where userid=%lld and "
                  "uoparentid=%lld",
                  kObjTableSuffix, ll(owner_), ll(group)),
        &c1, &s1);
    DoAndGetSqlTowValue(
        db_,
        SqlFormat("select sum(allcnt),sum(allsize) from user_obj_group_%lld where userid=%lld and "
                  "uoparentid=%lld",
                  kObjTableSuffix, ll(owner_), ll(group)),
        &c2, &s2);
    db_.Query(
        SqlFormat("update user_obj_group_%lld set childtime=%u,allcnt=%d,allsize=%d where userid=%lld and "
                  "uoid=%lld",
                  kObjTableSuffix, now_, int(c1 + c2), int(s1 + s2), ll(owner_), ll(group)));
    if (!upward) return;
    group = ObjectParent(group);
    if (group < 0) return;
  }
}

bool ObjectTree::IsObjGroupParentId(int64_t group, int64_t ancestor) {
  int counter = 0;
  return IsObjGroupParentId(group, ancestor, counter);
}

// The counter is shared by reference so that a caller can bound several checks together; past 100
// steps the answer is false.
bool ObjectTree::IsObjGroupParentId(int64_t group, int64_t ancestor, int& counter) {
  for (;;) {
    if (++counter > kMaxParentWalk) {
      WriteLog(kLogError, "CDbSrv::IsObjGroupParentId, err loop>100");
      return false;
    }
    int64_t parent = GroupParent(group);
    if (parent <= 0) return false;
    if (parent == ancestor) return true;
    group = parent;
  }
}

void ObjectTree::GetObjGroupInfo(std::vector<tagObjGroup>& records) {
  if (records.empty()) return;
  std::string sql = SqlFormat(
      "select uoid,uoparentid,savemerge,childcnt,allcnt,allsize,mtime,childtime,name,md5 from "
      "user_obj_group_%lld "
      "where userid=%lld and uoid",
      kObjTableSuffix, ll(owner_));
  if (records.size() == 1) {
    sql += SqlFormat("=%lld", ll(records[0].uoid));
  } else {
    sql += " in (";
    for (const tagObjGroup& record : records) sql += SqlFormat("%llu,", (unsigned long long)record.uoid);
    sql.back() = ')';
  }
  SqlRows rows(db_, sql);
  if (!rows) {
    WriteLog(kLogError, "CDbSrv::GetObjGroupInfo Error,MYSQL_QUERY,%s", db_.Error().c_str());
    return;
  }
  for (const SqlRow& row : rows) {
    int64_t uoid = row.Int64(0);
    // Each row fills only the first record with its id; records without a row, and every record
    // when the select fails, keep what the caller set.
    for (tagObjGroup& record : records) {
      if (record.uoid != uoid) continue;
      record.found = 1;
      record.uoparentid = row.Int64(1);
      record.savemerge = uint8_t(row.Int(2));
      record.childcnt = row.Int(3);
      record.allcnt = row.Int(4);
      record.allsize = row.Int(5);
      record.mtime = uint32_t(row.Int64(6));
      record.childtime = uint32_t(row.Int64(7));
      CopyObjName(record.name, row.Str(8));
      record.md5 = Md5FromSql(row.Int64(9));
      break;
    }
  }
}
