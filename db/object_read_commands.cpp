// The object store's read commands: usage figures (347), group records
// (329), member lists (331), object payloads (333), header lists (341) and
// folder paths (405).
#include <cstring>
#include <string>
#include <vector>

#include "db/db_handlers.h"
#include "db/object_request.h"
#include "db/object_tables.h"
#include "db/object_write_frame.h"
#include "db/sql_runner.h"
#include "foundation/alloc.h"
#include "foundation/diag_log.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"

namespace {

using ll = long long;
using ull = unsigned long long;

// Reply flags for the group, member-list, object and header-list replies; the usage and path
// replies use kFlagEnciphered alone.
constexpr uint8_t kFlagsCompressed = kFlagEnciphered | kFlagCompressed;
// Group-info and header lookups read up to 101 ids so that a request with more than 100 can be
// detected and dropped; object data reads at most 100 ids and ignores the rest.
constexpr int kMaxIdsPerRequest = 100;
constexpr size_t kReplyCutBytes = 100000;
// Caps both the page size a paging request may ask for and the number of rows any header list
// uses.
constexpr int kMaxHeaderRows = 100;
// The path walk stops after 100 levels even if parents keep coming, so a circular parent chain
// cannot hang the request.
constexpr int kMaxPathLevels = 100;
constexpr size_t kMaxPathBytes = 1900;

// Owned blob bytes from GetBlobData.
struct Blob {
  // Set by GetBlobData and released with KmFree when the Blob goes out of scope, so every break
  // out of the object loop frees it.
  uint8_t* bytes = nullptr;
  ~Blob() {
    if (bytes) KmFree(bytes);
  }
};

// A header from a row of
// "uoid,uoparentid,type,mtime,name,datalen,cryptflag,md5,delflag".
tagObjHead HeaderFromRow(const SqlRow& row) {
  // The column order must match the select in HandleGetObjHeaderList; the signed checksum column
  // is turned back into the wire's unsigned value.
  tagObjHead head{};
  head.uoid = row.Int64(0);
  head.uoparentid = row.Int64(1);
  head.type = uint8_t(row.Int(2));
  head.mtime = uint32_t(row.Int64(3));
  CopyObjName(head.name, row.Str(4));
  head.datalen = row.Int(5);
  head.cryptflag = uint8_t(row.Int(6));
  head.md5 = Md5FromSql(row.Int64(7));
  head.delflag = uint8_t(row.Int(8));
  return head;
}

// Collects whole 8-byte ids from offset onward, stopping at max or when fewer than 8 bytes remain.
// For example, a 28-byte payload read from offset 8 gives ids at 8 and 16, and the last 4 bytes
// are dropped.
std::vector<int64_t> IdsAt(const DbRequest& r, size_t offset, size_t max) {
  std::vector<int64_t> ids;
  for (size_t at = offset; at + 8 <= size_t(r.length()) && ids.size() < max; at += 8)
    ids.push_back(PayloadAt<int64_t>(r, at));
  return ids;
}

// The object tables are made by the first request that finds them missing.
// Both are looked at: another thread may be between its two creations, and
// a pair found half made is completed (the statements of what exists fail
// harmlessly).
bool ObjectTablesPresent(MysqlConnection& db, int64_t owner) {
  for (const char* table : {"user_obj_group_", "user_obj_"}) {
    // Only a failing query counts as a missing table; a table with no root row for this owner
    // still counts as present.
    if (!db.Query(SqlFormat("select 1 from %s%lld where userid=%lld and uoid=%d", table, kObjTableSuffix,
                            ll(owner), int(kRootGroupId))))
      return false;
    // The result is fetched and freed so the connection can run the next statement.
    if (MYSQL_RES* result = mysql_store_result(db.handle())) mysql_free_result(result);
  }
  return true;
}

// The recycle group's counters, recounted when a delete, restore or move
// left them stale. The recount writes, so it runs as a tree write: counted
// under the owner's lock, no delete can slip in between the count and the
// row that calls it current.
void RecountRecycle(MysqlConnection& db, int64_t owner, uint32_t now) {
  const int64_t state =
      DoAndGetSqlRowNum64(db, SqlFormat("select md5 from user_obj_group_%lld where userid=%lld and uoid=%d",
                                        kObjTableSuffix, ll(owner), int(kRecycleGroupId)));
  // Only state 1 marks the counters stale. The recount re-reads the state under the owner's lock,
  // so if another request has already stored 2, this one writes nothing.
  if (state != 1) return;
  RunOwnerTreeWrite(db, owner, [&] {
    ObjectTree(db, owner, now).MarkRecycleDirty(true);
    return true;
  });
}

}  // namespace

DbReply HandleGetObjLimit(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  int64_t target = r.my_id;
  // The payload names another owner only when it is exactly 8 bytes and nonzero; otherwise the
  // requester's own figures are read.
  if (r.length() == 8 && PayloadAt<int64_t>(r, 0) != 0) target = PayloadAt<int64_t>(r, 0);
  tagObjLimit limit{};
  DbReply reply;
  // The flag is looked up for the requester too, because it is reported back in atta_shareflag.
  int32_t flag = AttaShareFlag(db, target, r.my_id);
  // A foreign owner who shares no attachments gets status -2 with an all-zero record, rather than
  // no reply.
  if (target != r.my_id && flag == 0) {
    reply.Add(CMD_GET_SRV_OBJ_LIMIT_REPLY, kFlagEnciphered, -2, &limit, sizeof limit);
    return reply;
  }
  // The tables must exist before the counter reads, and the recycle counters are refreshed before
  // they are reported.
  if (!ObjectTablesPresent(db, target)) CreateObjectTables(db);
  RecountRecycle(db, target, r.now);
  int64_t count = 0, size = 0;
  const char* figures = "select allcnt,allsize from user_obj_group_%lld where userid=%lld and uoid=%d";
  DoAndGetSqlTowValue(db, SqlFormat(figures, kObjTableSuffix, ll(target), int(kRootGroupId)), &count, &size);
  limit.root_allcnt = int32_t(count);
  limit.root_allsize = int32_t(size);
  DoAndGetSqlTowValue(db, SqlFormat(figures, kObjTableSuffix, ll(target), int(kRecycleGroupId)), &count,
                      &size);
  limit.recycle_allcnt = int32_t(count);
  limit.recycle_allsize = int32_t(size);
  DoAndGetSqlTowValue(
      db, SqlFormat("select atta_cnt,atta_size from user_atta_info where userid=%lld", ll(target)), &count,
      &size);
  limit.atta_cnt = int32_t(count);
  limit.atta_size = int32_t(size);
  limit.atta_shareflag = flag;
  reply.Add(CMD_GET_SRV_OBJ_LIMIT_REPLY, kFlagEnciphered, 0, &limit, sizeof limit);
  return reply;
}

// Another owner's groups: every requested group must be readable, or the
// request ends without a reply.
DbReply HandleGetObjGroupInfo(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const bool with_owner = r.param == 1;
  // With param 1, the first 8 bytes name the owner (0 means the requester) and the ids follow;
  // otherwise the whole payload is ids in the requester's own tree.
  int64_t owner = with_owner ? OwnerOrUser(PayloadAt<int64_t>(r, 0), r) : r.my_id;
  std::vector<int64_t> ids = IdsAt(r, with_owner ? 8 : 0, kMaxIdsPerRequest + 1);
  if (ids.empty() || ids.size() > size_t(kMaxIdsPerRequest)) return {};
  OwnerTree owned(db, r, owner);
  for (int64_t id : ids)
    if (!owned.access.MayInGroup(id, kShareRead)) return {};
  std::vector<tagObjGroup> records(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    records[i].uoid = ids[i];
    // The recycle group is reported as found even with no row, and its counters are recounted
    // before GetObjGroupInfo reads them; other groups stay not found unless a row fills them in.
    if (ids[i] != kRecycleGroupId) continue;
    records[i].found = 1;
    RecountRecycle(db, owner, r.now);
  }
  owned.tree.GetObjGroupInfo(records);
  DbReply reply;
  reply.Add(CMD_GET_OBJ_GROUP_INFO_REPLY, kFlagsCompressed, 0, records.data(),
            records.size() * sizeof(tagObjGroup));
  return reply;
}

// Reading another owner's member list needs the same right as reading its
// group record.
DbReply HandleGetObjGroupData(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  // A payload of exactly 8 bytes is just the group in the requester's tree; any other length
  // carries the owner first (0 means the requester) and the group at offset 8.
  const bool only_group = r.length() == 8;
  int64_t owner = only_group ? r.my_id : OwnerOrUser(PayloadAt<int64_t>(r, 0), r);
  int64_t group = PayloadAt<int64_t>(r, only_group ? 0 : 8);
  OwnerTree owned(db, r, owner);
  if (!owned.access.MayInGroup(group, kShareRead)) return {};
  // ReadMemberList gives nullopt only when its select fails; a group without a row yields an empty
  // list.
  std::optional<std::vector<tagGroupItem>> items = owned.tree.ReadMemberList(group);
  if (!items) {
    // A failed length read counts as an empty list; only a failed list read
    // ends without a reply.
    int64_t length =
        DoAndGetSqlRowNum64(db, SqlFormat("select datalen from user_obj_group_%lld where userid=%lld and "
                                          "uoid=%lld",
                                          kObjTableSuffix, ll(owner), ll(group)));
    // If the row's length says at least one entry is stored, the failed list read ends the
    // request; a smaller length is answered as an empty list.
    if (length >= int64_t(sizeof(tagGroupItem))) return {};
    items.emplace();
  }
  // The body is the 8-byte group id followed by the entries; an empty list sends the id alone.
  std::vector<uint8_t> body(8 + items->size() * sizeof(tagGroupItem));
  std::memcpy(body.data(), &group, 8);
  if (!items->empty()) std::memcpy(body.data() + 8, items->data(), items->size() * sizeof(tagGroupItem));
  DbReply reply;
  reply.Add(CMD_GET_OBJ_GROUP_DATA_REPLY, kFlagsCompressed, 1, body.data(), body.size());
  return reply;
}

// Records go out in replies of just over 100,000 bytes at most: a reply is
// cut after the record that takes it above that.
DbReply HandleGetObjData(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  // Param 1, or param 0 with an 8-byte payload, means the payload holds only ids in the
  // requester's tree; otherwise the first 8 bytes name the owner and the ids start at offset 8.
  const bool ids_only = r.param == 1 || (r.param == 0 && r.length() == 8);
  int64_t owner = ids_only ? r.my_id : OwnerOrUser(PayloadAt<int64_t>(r, 0), r);
  std::vector<int64_t> ids = IdsAt(r, ids_only ? 0 : 8, kMaxIdsPerRequest);
  OwnerTree owned(db, r, owner);
  DbReply reply;
  std::vector<uint8_t> buffer;
  int32_t records = 0;
  auto flush = [&] {
    // Each reply's status carries the number of records in that reply, and the buffer and count
    // restart for the next reply.
    reply.Add(CMD_GET_OBJ_DATA_REPLY, kFlagsCompressed, records, buffer.data(), buffer.size());
    buffer.clear();
    records = 0;
  };
  for (int64_t id : ids) {
    // The first id without the read right stops the loop; records already gathered are still sent.
    if ((owned.access.ObjectRights(id) & kShareRead) == 0) break;
    tagObjHead head{};
    head.uoid = id;
    {
      SqlRows rows(
          db, SqlFormat("select uoparentid,type,mtime,name,datalen,cryptflag,md5 from user_obj_%lld where "
                        "userid=%lld and uoid=%lld",
                        kObjTableSuffix, ll(owner), ll(id)));
      if (!rows) {
        WriteLog(kLogError, "CDbShare::CmdGetObjData Error,MYSQL_QUERY,%s", db.Error().c_str());
        break;
      }
      // Only the first row is used; an id without a row still goes out as a header that holds just
      // the id and has zero length.
      for (const SqlRow& row : rows) {
        head.uoparentid = row.Int64(0);
        head.type = uint8_t(row.Int(1));
        head.mtime = uint32_t(row.Int64(2));
        CopyObjName(head.name, row.Str(3));
        head.datalen = row.Int(4);
        head.cryptflag = uint8_t(row.Int(5));
        head.md5 = Md5FromSql(row.Int64(6));
        break;
      }
    }
    Blob payload;
    // The payload is fetched only for a positive length, and a failed fetch ends the loop the same
    // way a denied id does.
    if (head.datalen > 0 &&
        GetBlobData(db,
                    SqlFormat("select data from user_obj_%lld where userid=%lld and uoid=%lld",
                              kObjTableSuffix, ll(owner), ll(id)),
                    &payload.bytes, head.datalen) != 0)
      break;
    const auto* head_bytes = reinterpret_cast<const uint8_t*>(&head);
    // Each record is the raw header bytes followed by exactly datalen payload bytes.
    buffer.insert(buffer.end(), head_bytes, head_bytes + sizeof head);
    if (head.datalen > 0) buffer.insert(buffer.end(), payload.bytes, payload.bytes + head.datalen);
    ++records;
    // For example, records of 60000 and 50000 bytes reach 110000 after the second one, so both go
    // out together and the next record starts a new reply.
    if (buffer.size() > kReplyCutBytes) flush();
  }
  // If no record was gathered at all, the returned reply holds nothing.
  if (records > 0) flush();
  return reply;
}

// Rows are placed in the paging mode (1) and the lookup mode (0) only; any
// other mode runs the lookup and answers with the request record alone.
DbReply HandleGetObjHeaderList(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  // The request record is echoed back at the head of the reply, including the values clamped
  // below.
  tagHdrListReq request = PayloadAt<tagHdrListReq>(r, 0);
  int64_t owner = OwnerOrUser(request.owner, r);
  const bool paging = request.mode == kHdrListPaging;
  const bool lookup = request.mode == kHdrListLookup;
  std::vector<int64_t> ids;
  std::string sql = SqlFormat(
      "select uoid,uoparentid,type,mtime,name,datalen,cryptflag,md5,delflag from user_obj_%lld "
      "where userid=%lld and ",
      kObjTableSuffix, ll(owner));
  if (paging) {
    // For example, a page size of 0 or 250 becomes 100 and a negative first row becomes 0; a
    // negative delflag lists both deleted and live objects.
    if (request.first_row < 0) request.first_row = 0;
    if (request.page_size < 1 || request.page_size > kMaxHeaderRows) request.page_size = kMaxHeaderRows;
    sql += SqlFormat("uoparentid=%llu", ull(request.group));
    if (request.delflag >= 0) sql += SqlFormat(" and delflag=%d", request.delflag);
    sql += SqlFormat(" limit %d,%d", request.first_row, request.page_size);
  } else {
    // Every mode except paging reads 1 to 100 ids after the request record; no ids, or more than
    // 100, ends the request without a reply.
    ids = IdsAt(r, sizeof request, kMaxIdsPerRequest + 1);
    if (ids.empty() || ids.size() > size_t(kMaxIdsPerRequest)) return {};
    sql += "uoid in(";
    for (int64_t id : ids) sql += SqlFormat("%llu,", ull(id));
    sql.back() = ')';
  }
  OwnerTree owned(db, r, owner);
  // The group's read right is needed in every mode, including lookups.
  if (!owned.access.MayInGroup(request.group, kShareRead)) return {};
  // Looked-up ids are not bound to the group: each that is answered needs
  // its own right.
  if (lookup)
    for (int64_t id : ids)
      if ((owned.access.ObjectRights(id) & kShareRead) == 0) return {};
  SqlRows rows(db, sql);
  if (!rows) {
    WriteLog(kLogError, "CDbSrv::CMD_GET_OBJ_DATA_HDR_LIST Error,MYSQL_QUERY,%s", db.Error().c_str());
    return {};
  }
  // Lookup slots keep the requested order and any duplicates, and ids without a row come back
  // holding only the id; paging fills the vector row by row instead.
  std::vector<tagObjHead> slots(lookup ? ids.size() : 0);
  for (size_t i = 0; i < slots.size(); ++i) slots[i].uoid = ids[i];
  int seen = 0;
  for (const SqlRow& row : rows) {
    // At most 100 rows are used; the page size and the id limit already keep results within that.
    if (++seen > kMaxHeaderRows) break;
    tagObjHead head = HeaderFromRow(row);
    if (paging) {
      slots.push_back(head);
      continue;
    }
    for (tagObjHead& slot : slots)
      if (slot.uoid == head.uoid) slot = head;
  }
  std::vector<uint8_t> body(sizeof request + slots.size() * sizeof(tagObjHead));
  std::memcpy(body.data(), &request, sizeof request);
  if (!slots.empty())
    std::memcpy(body.data() + sizeof request, slots.data(), slots.size() * sizeof(tagObjHead));
  DbReply reply;
  reply.Add(CMD_GET_OBJ_DATA_HDR_LIST_REPLY, kFlagsCompressed, 0, body.data(), body.size());
  return reply;
}

DbReply HandleGetObjPath(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  int64_t owner = OwnerOrUser(PayloadAt<int64_t>(r, 0), r);
  int64_t group = PayloadAt<int64_t>(r, 8);
  OwnerTree owned(db, r, owner);
  if (!owned.access.MayInGroup(group, kShareRead)) return {};
  std::string path;
  int64_t level = group;
  // Walks upward, prefixing each level's name and a slash, until a level lacks a single row, a
  // parent is 0 or below, or 100 levels have passed. For example, group b under a under the top
  // gives "b/", then "a/b/".
  for (int step = 0; step < kMaxPathLevels; ++step) {
    SqlRows rows(db,
                 SqlFormat("select uoparentid,name from user_obj_group_%lld where userid=%lld and uoid=%lld",
                           kObjTableSuffix, ll(owner), ll(level)));
    if (!rows) {
      WriteLog(kLogError, "CDbSrv::CMD_GET_USER_OBJ_PATH Error,MYSQL_QUERY,%s", db.Error().c_str());
      break;
    }
    std::vector<std::pair<int64_t, std::string>> found;
    for (const SqlRow& row : rows) found.emplace_back(row.Int64(0), row.Str(1));
    if (found.size() != 1) break;
    // The cut keeps the front of the text, which holds the upper levels, and drops the deepest
    // names.
    path = (found[0].second + "/" + path).substr(0, kMaxPathBytes);
    if (found[0].first <= 0) break;
    level = found[0].first;
  }
  // Drops the last byte (the trailing slash when no cut happened) and adds a leading slash, so
  // "a/b/" becomes "/a/b"; an empty path stays empty.
  if (!path.empty()) path = "/" + path.substr(0, path.size() - 1);
  // The body is the owner, then the group, then the path bytes with no terminator.
  std::vector<uint8_t> body(16 + path.size());
  std::memcpy(body.data(), &owner, 8);
  std::memcpy(body.data() + 8, &group, 8);
  std::memcpy(body.data() + 16, path.data(), path.size());
  DbReply reply;
  reply.Add(CMD_GET_USER_OBJ_PATH_REPLY, kFlagEnciphered, 0, body.data(), body.size());
  return reply;
}
