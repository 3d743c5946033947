// The object store's write commands: groups (335, and 403 into a friend's
// tree), objects (337, and 399 into a friend's tree) and the group sums
// (339).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/db_handlers.h"
#include "db/object_request.h"
#include "db/object_tables.h"
#include "db/object_write_frame.h"
#include "db/sql_runner.h"
#include "foundation/diag_log.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"
#include "protocol/group_write_modes.h"

namespace {

using ll = long long;

// The owner prefix in front of 399 and 403 requests: owner (8), 8 reserved.
constexpr size_t kSharePrefix = 16;
constexpr int kPropagateAll = 1000;

// What a group or object write returns.
constexpr int kWriteFailed = -1;
constexpr int kWritten = 0;
constexpr int kNotWritten = 1;  // a move: done for 335, refused for 403 and 399

struct GroupWrite {
  uint16_t cmd;
  int mode;
  uint64_t device;
  int64_t user;
  tagObjGroup record;
  std::vector<tagGroupItem> list;
};

bool ParentGroupExists(ObjectTree& tree, int64_t parent) {
  return DoAndGetSqlRowNum64(tree.db(),
                             SqlFormat("select 1 from user_obj_group_%lld where userid=%lld and uoid=%lld",
                                       kObjTableSuffix, ll(tree.owner()), ll(parent))) == 1;
}

// Until the root group exists, only the owner's own share commands may
// write under it.
bool ParentCheck(ObjectTree& tree, int64_t parent, uint16_t cmd, uint16_t share_cmd, int64_t user) {
  if (ParentGroupExists(tree, parent)) return true;
  return parent == kRootGroupId && cmd == share_cmd && tree.owner() == user;
}

int MoveGroup(ObjectTree& tree, int64_t uoid, int64_t old_parent, int64_t new_parent) {
  MysqlConnection& db = tree.db();
  const ll owner = tree.owner();
  tagObjRef ref{old_parent, uoid, kFolderObjectType, {}};
  tree.RemoveFromMemberList(old_parent, {&ref, 1});
  db.Query(SqlFormat("update user_obj_%lld set uoparentid=%lld where userid=%lld and uoid=%lld",
                     kObjTableSuffix, ll(new_parent), owner, ll(uoid)));
  db.Query(SqlFormat("update user_obj_group_%lld set uoparentid=%lld where userid=%lld and uoid=%lld",
                     kObjTableSuffix, ll(new_parent), owner, ll(uoid)));
  tree.UpdateGroupTotals(old_parent, true);
  tree.PropagateChecksum(old_parent, kPropagateAll);
  return kNotWritten;
}

// Each new entry replaces the stored entry with its id, or is appended.
std::vector<tagGroupItem> Merge(std::vector<tagGroupItem> stored, const std::vector<tagGroupItem>& incoming) {
  for (const tagGroupItem& item : incoming) {
    auto same =
        std::find_if(stored.begin(), stored.end(), [&](const tagGroupItem& s) { return s.id == item.id; });
    if (same != stored.end())
      *same = item;
    else
      stored.push_back(item);
  }
  return stored;
}

std::string GroupStatement(MysqlConnection& db, const GroupWrite& w, const tagObjGroup& g, bool exists,
                           bool refresh, int original_mode, int64_t owner, uint32_t now) {
  const int list_bytes = int(w.list.size() * sizeof(tagGroupItem));
  const bool blob = !w.list.empty();
  std::string name = SqlName(db, g.name, sizeof g.name);
  if (exists && refresh)
    return SqlFormat("update user_obj_group_%lld set macid=%lld,childtime=%u,md5=%d,datalen=%d",
                     kObjTableSuffix, ll(w.device), now, Md5Sql(g.md5), list_bytes) +
           (blob ? ",data=?" : "") + SqlFormat(" where userid=%lld and uoid=%lld", ll(owner), ll(g.uoid));
  if (exists)
    return SqlFormat(
               "update user_obj_group_%lld set uoparentid=%lld,savemerge=%d,childcnt=%d,allcnt=%d,allsize=%d,"
               "macid=%lld,mtime=%u,childtime=%u,name='%s',md5=%d,datalen=%d",
               kObjTableSuffix, ll(g.uoparentid), int(g.savemerge), g.childcnt, g.allcnt, g.allsize,
               ll(w.device), g.mtime, now, name.c_str(), Md5Sql(g.md5), list_bytes) +
           (blob ? ",data=?" : "") + SqlFormat(" where userid=%lld and uoid=%lld", ll(owner), ll(g.uoid));
  return SqlFormat(
             "insert into user_obj_group_%lld(userid,uoid,uoparentid,savemerge,shareflag,childcnt,allcnt,"
             "allsize,macid,mtime,childtime,name,md5,datalen,data)",
             kObjTableSuffix) +
         SqlFormat(" values(%lld,%lld,%lld,%d,0,%d,%d,%d,%lld,%u,%u,'%s',%d,%d", ll(owner), ll(g.uoid),
                   ll(g.uoparentid), int(g.savemerge), g.childcnt, g.allcnt, g.allsize, ll(w.device), g.mtime,
                   original_mode == kGroupWriteAsSent ? 0u : now, name.c_str(), Md5Sql(g.md5), list_bytes) +
         (blob ? ",?)" : ",'')");
}

// Objects of the group that a written list no longer names (all of them in
// a merged group) go to the recycle group.
void RecycleDropped(ObjectTree& tree, const GroupWrite& w, const tagObjGroup& g) {
  std::string sql = SqlFormat("select uoid from user_obj_%lld where userid=%lld and uoparentid=%lld",
                              kObjTableSuffix, ll(tree.owner()), ll(g.uoid));
  if (!g.savemerge) {
    sql += " and uoid not in(0";
    for (const tagGroupItem& item : w.list) sql += SqlFormat(",%lld", ll(item.id));
    sql += ")";
  }
  tree.DeleteBySelect(sql, kDeleteToRecycleKeep);
}

int CmdSetObjGroupData(ObjectTree& tree, GroupWrite& w, int64_t* written_id) {
  MysqlConnection& db = tree.db();
  const ll owner = tree.owner();
  tagObjGroup& g = w.record;
  *written_id = g.uoid;
  if (g.mtime == 0) g.mtime = 1;
  const int request_mode = w.mode;
  int mode = w.mode;
  bool refresh = false, merged = false;
  if (mode >= kGroupWriteRefreshGroup) {
    const char* table = mode == kGroupWriteRefreshGroup ? "user_obj_group_" : "user_obj_";
    SqlRows rows(db, SqlFormat("select uoparentid,md5 from %s%lld where userid=%lld and uoid=%lld", table,
                               kObjTableSuffix, owner, ll(g.uoid)));
    if (!rows) {
      WriteLog(kLogError, "CDbShare::CmdSetObjGroupData Error,MYSQL_QUERY,%s", db.Error().c_str());
      return kWriteFailed;
    }
    for (const SqlRow& row : rows) {
      g.uoparentid = row.Int64(0);
      g.md5 = Md5FromSql(row.Int64(1));
      break;
    }
    if (tree.owner() != w.user && g.uoparentid == 0) return kWriteFailed;
    mode = kGroupWriteMerge;
    refresh = true;
  } else {
    if (g.uoid != kRootGroupId && !ParentCheck(tree, g.uoparentid, w.cmd, CMD_SET_OBJ_SHARE_GROUP, w.user))
      return kWriteFailed;
    // Whether a move or a rewrite of the group row, the parent it names
    // must not lie at or below the group.
    if (g.uoid != 0 && tree.WouldNestInItself(g.uoid, g.uoparentid)) return kWriteFailed;
    if (mode == kGroupWriteAsSent && g.uoid != 0) {
      int64_t old_parent = tree.ObjectParent(g.uoid);
      // A failed read (-1) is no parent, so never a move.
      if (old_parent > 0 && old_parent != g.uoparentid && old_parent != kRecycleGroupId)
        return w.cmd == CMD_SET_OBJ_SHARE_GROUP ? kNotWritten
                                                : MoveGroup(tree, g.uoid, old_parent, g.uoparentid);
    }
  }
  if (mode == kGroupWriteMerge) {
    std::optional<std::vector<tagGroupItem>> stored = tree.ReadMemberList(g.uoid);
    if (!stored) return kWriteFailed;
    w.list = Merge(std::move(*stored), w.list);
    g.md5 ^= ListChecksum(w.list);
    mode = kGroupWriteRecount;
    merged = true;
  }
  bool exists = g.uoid != 0 && ParentGroupExists(tree, g.uoid);
  if (g.uoid == 0) {
    g.uoid = AllocObjectId(db, tree.owner());
    if (g.uoid == 0) {
      WriteLog(kLogError, "CDbSrv::CMD_SET_OBJ_GROUP_DATA Error,get id");
      return kWriteFailed;
    }
    *written_id = g.uoid;
  }
  std::string sql = GroupStatement(db, w, g, exists, refresh, request_mode, tree.owner(), tree.now());
  if (w.list.empty())
    db.Query(sql);
  else
    SaveBlobOpt(db, sql, w.list.data(), w.list.size() * sizeof(tagGroupItem));
  if (mode != kGroupWriteRecount) return kWritten;
  RecycleDropped(tree, w, g);
  tree.MarkRecycleDirty(false);
  if (merged && request_mode < kGroupWriteRefreshFolder) tree.PropagateChecksum(g.uoid, 1);
  if (g.savemerge) {
    int64_t size =
        DoAndGetSqlRowNum64(db, SqlFormat("select datalen from user_obj_%lld where userid=%lld and uoid=%lld",
                                          kObjTableSuffix, owner, ll(g.uoid)));
    if (size > 0)
      db.Query(SqlFormat("update user_obj_group_%lld set allsize=%d,allcnt=0 where userid=%lld and uoid=%lld",
                         kObjTableSuffix, int(size), owner, ll(g.uoid)));
  } else {
    tree.UpdateGroupTotals(g.uoid, false);
  }
  return kWritten;
}

// A friend writing a group record: the group itself when it exists (as a
// group row or a folder object), else the parent it is created in; a
// write that names another parent also needs the right there. The
// reserved groups are never a friend's, nor are they a parent a friend
// writes into.
bool FriendMayWriteGroup(OwnerTree& owned, const tagObjGroup& g, int mode) {
  ObjectAccess& access = owned.access;
  if (access.IsOwner()) return true;
  if (g.uoid != 0 && IsReservedForFriends(g.uoid)) return false;
  auto may_write_into = [&](int64_t parent) {
    return !IsReservedForFriends(parent) && access.MayInGroup(parent, kShareWrite);
  };
  if (g.uoid == 0) return may_write_into(g.uoparentid);
  StoredPlace object = owned.tree.ObjectPlace(g.uoid), group = owned.tree.GroupPlace(g.uoid);
  if (!object.read || !group.read) return false;
  if (!object.exists && !group.exists) return may_write_into(g.uoparentid);
  if ((access.ObjectRights(g.uoid) & kShareWrite) == 0) return false;
  // A refresh keeps the stored parent of the row it reads (mode 3: the
  // group row, above: the folder object).
  if ((mode == kGroupWriteRefreshGroup && group.exists) || (mode > kGroupWriteRefreshGroup && object.exists))
    return true;
  bool same_parent =
      (object.exists && g.uoparentid == object.parent) || (group.exists && g.uoparentid == group.parent);
  return same_parent || may_write_into(g.uoparentid);
}

// One record of an object write request.
struct ObjectRecord {
  tagObjHead head;
  const uint8_t* payload;
  int32_t length;
};

int CmdSetObjData(ObjectTree& tree, uint16_t cmd, int64_t user, ObjectRecord& rec) {
  MysqlConnection& db = tree.db();
  const ll owner = tree.owner();
  tagObjHead& h = rec.head;
  if (h.mtime == 0) h.mtime = 1;
  if (h.uoid != kRootGroupId && !ParentCheck(tree, h.uoparentid, cmd, CMD_SET_OBJ_SHARE_DATA, user))
    return kWriteFailed;
  bool exists = true, restore = false, recycle_dirty = false;
  uint32_t stored_md5 = 0;
  if (h.uoid != 0) {
    SqlRows rows(db,
                 SqlFormat("select uoparentid,md5,delflag from user_obj_%lld where userid=%lld and uoid=%lld",
                           kObjTableSuffix, owner, ll(h.uoid)));
    if (!rows) {
      WriteLog(kLogError, "CDbShare::CmdSetObjData Error,MYSQL_QUERY,%s", db.Error().c_str());
      return kWriteFailed;
    }
    exists = false;
    int64_t parent = 0;
    bool deleted = false;
    for (const SqlRow& row : rows) {
      exists = true;
      parent = row.Int64(0);
      stored_md5 = Md5FromSql(row.Int64(1));
      deleted = row.Int(2) != 0;
      break;
    }
    if (exists && deleted) recycle_dirty = true;
    // A folder object placed at or below its own group (the root's, whose
    // stored parent is 0, included) would make the tree a cycle.
    if (exists && parent != h.uoparentid && tree.WouldNestInItself(h.uoid, h.uoparentid)) return kWriteFailed;
    if (exists && parent > 0 && !deleted && parent != h.uoparentid) {
      if (cmd == CMD_SET_OBJ_SHARE_DATA) {
        WriteLog(kLogError, "CDbShare::CmdSetObjData Error, obj exist");
        return kNotWritten;
      }
      tree.DeleteBySelect(SqlFormat("select %lld", ll(h.uoid)), kDeleteToRecycle);
      tree.UpdateGroupTotals(parent, true);
      tree.PropagateChecksum(parent, kPropagateAll);
      recycle_dirty = true;
    }
    restore = h.md5 != 0 && h.md5 == stored_md5;
  } else {
    exists = false;
  }
  if (h.uoid == 0) {
    h.uoid = AllocObjectId(db, tree.owner());
    if (h.uoid == 0) {
      WriteLog(kLogError, "CDbSrv::CMD_SET_OBJ_DATA Error,get id");
      return kWriteFailed;
    }
  }
  std::string name = SqlName(db, h.name, sizeof h.name);
  static const uint8_t kNothing = 0;
  const void* payload = rec.length > 0 ? static_cast<const void*>(rec.payload) : &kNothing;
  if (restore) {
    db.Query(SqlFormat(
        "update user_obj_%lld set uoparentid=%lld,delflag=0,mtime=%u where userid=%lld and uoid=%lld",
        kObjTableSuffix, ll(h.uoparentid), h.mtime, owner, ll(h.uoid)));
  } else if (exists) {
    if (cmd == CMD_SET_OBJ_SHARE_DATA && h.type == kFolderObjectType)
      db.Query(
          SqlFormat("update user_obj_group_%lld set name='%s' where userid=%lld and uoid=%lld and name!='%s'",
                    kObjTableSuffix, name.c_str(), owner, ll(h.uoid), name.c_str()));
    SaveBlobOpt(
        db,
        SqlFormat("update user_obj_%lld set uoparentid=%lld,delflag=0,type=%d,mtime=%u,name='%s',md5=%d,"
                  "datalen=%d,cryptflag=%d,data=? where userid=%lld and uoid=%lld",
                  kObjTableSuffix, ll(h.uoparentid), int(h.type), h.mtime, name.c_str(), Md5Sql(h.md5),
                  rec.length, int(h.cryptflag), owner, ll(h.uoid)),
        payload, size_t(rec.length));
  } else {
    SaveBlobOpt(
        db,
        SqlFormat("insert into user_obj_%lld(userid,uoid,uoparentid,delflag,type,mtime,name,md5,datalen,"
                  "cryptflag,data) values(%lld,%lld,%lld,0,%d,%u,'%s',%d,%d,%d,?)",
                  kObjTableSuffix, owner, ll(h.uoid), ll(h.uoparentid), int(h.type), h.mtime, name.c_str(),
                  Md5Sql(h.md5), rec.length, int(h.cryptflag)),
        payload, size_t(rec.length));
  }
  if (recycle_dirty) tree.MarkRecycleDirty(false);
  return kWritten;
}

// A friend writing an object: the object where it is stored (itself when it
// is a group's folder object, else its parent) and, for a new object or a
// new parent, the parent it names. An object exists when it has a row,
// whatever parent the row names. The reserved ids are never a friend's.
bool FriendMayWriteObject(OwnerTree& owned, const tagObjHead& h) {
  ObjectAccess& access = owned.access;
  if (access.IsOwner()) return true;
  if ((h.uoid != 0 && IsReservedForFriends(h.uoid)) || IsReservedForFriends(h.uoparentid)) return false;
  if (h.uoid != 0) {
    StoredPlace object = owned.tree.ObjectPlace(h.uoid), group = owned.tree.GroupPlace(h.uoid);
    if (!object.read || !group.read) return false;
    if (object.exists || group.exists) {
      if ((access.ObjectRights(h.uoid) & kShareWrite) == 0) return false;
      if (object.exists && object.parent == h.uoparentid) return true;
    }
  }
  return access.MayInGroup(h.uoparentid, kShareWrite);
}

// Cuts an object write request into its records; false (logged) when one
// runs past the payload.
bool SplitRecords(const DbRequest& r, size_t prefix, std::vector<ObjectRecord>& out) {
  const int n = r.param > 0 ? r.param : 1;
  const int32_t first_length = r.length() - int32_t(sizeof(tagObjHead) + prefix);
  int64_t remaining = r.length();
  size_t offset = 0;
  for (int i = 0; i < n; ++i) {
    tagObjHead head = PayloadAt<tagObjHead>(r, offset + prefix);
    int32_t length = n == 1 ? first_length : head.datalen;
    if (length < 0 || int64_t(prefix + sizeof head) + length > remaining) {
      WriteLog(kLogError, "KsDbManager::CMD_SET_OBJ_SHARE_DATA Error,data len is invalid,%d,%d", length,
               int(remaining));
      return false;
    }
    out.push_back({head, r.data() + offset + prefix + sizeof head, length});
    const size_t step = prefix + sizeof head + size_t(length);
    offset += step;
    remaining -= int64_t(step);
  }
  return true;
}

}  // namespace

DbReply HandleSetObjGroupData(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const bool share = r.cmd == CMD_SET_OBJ_SHARE_GROUP;
  const size_t prefix = share ? kSharePrefix : 0;
  const int32_t list_length = r.length() - int32_t(prefix + sizeof(tagObjGroup));
  if (list_length < 0) return {};
  int64_t owner = share ? OwnerOrUser(PayloadAt<int64_t>(r, 0), r) : r.my_id;
  const GroupWrite request{r.cmd,
                           r.param,
                           r.machine_code,
                           r.my_id,
                           PayloadAt<tagObjGroup>(r, prefix),
                           ParseMemberList(r.data() + prefix + sizeof(tagObjGroup), size_t(list_length))};
  int64_t id = 0;
  int result = kWriteFailed;
  // The rights, the stored list and everything the write changes are read
  // under the owner's lock, in the transaction that writes.
  bool committed = RunOwnerTreeWrite(db, owner, [&] {
    GroupWrite w = request;
    OwnerTree owned(db, r, owner);
    if (!FriendMayWriteGroup(owned, w.record, w.mode)) return false;
    result = CmdSetObjGroupData(owned.tree, w, &id);
    return result >= 0;
  });
  if (!committed) return {};
  uint8_t body[12];
  std::memcpy(body, &id, 8);
  std::memcpy(body + 8, &r.now, 4);
  DbReply reply;
  if (share)
    reply.Add(CMD_SET_OBJ_SHARE_GROUP_REPLY, kFlagEnciphered, result == kNotWritten ? 0 : 1, body,
              sizeof body);
  else
    reply.Add(CMD_SET_OBJ_GROUP_DATA_REPLY, kFlagEnciphered, 1, body, sizeof body);
  return reply;
}

// A request is written whole or not at all: every record of a friend's
// request is checked before any is written, and the records go in one
// transaction, so a record that runs past the payload or fails leaves
// nothing of the request behind (and gets no reply).
DbReply HandleSetObjData(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const bool share = r.cmd == CMD_SET_OBJ_SHARE_DATA;
  const size_t prefix = share ? kSharePrefix : 0;
  if (r.length() - int32_t(prefix + sizeof(tagObjHead)) < 0) return {};
  int64_t owner = share ? OwnerOrUser(PayloadAt<int64_t>(r, 0), r) : r.my_id;
  std::vector<ObjectRecord> records;
  if (!SplitRecords(r, prefix, records)) return {};
  std::vector<int64_t> ids;
  bool committed = RunOwnerTreeWrite(db, owner, [&] {
    OwnerTree owned(db, r, owner);
    for (const ObjectRecord& rec : records)
      if (!FriendMayWriteObject(owned, rec.head)) return false;
    ids.clear();
    for (ObjectRecord rec : records) {
      if (CmdSetObjData(owned.tree, r.cmd, r.my_id, rec) < 0) return false;
      ids.insert(ids.begin(), rec.head.uoid);
    }
    return true;
  });
  if (!committed) return {};
  DbReply reply;
  reply.Add(share ? CMD_SET_OBJ_SHARE_DATA_REPLY : CMD_SET_OBJ_DATA_REPLY, kFlagEnciphered, 0, ids.data(),
            ids.size() * 8);
  return reply;
}

DbReply HandleUpdateObjGroupSum(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  int64_t id = PayloadAt<int64_t>(r, 0);
  int64_t owner = r.length() >= 16 ? OwnerOrUser(PayloadAt<int64_t>(r, 8), r) : r.my_id;
  RunOwnerTreeWrite(db, owner, [&] {
    OwnerTree owned(db, r, owner);
    if ((owned.access.ObjectRights(id) & kShareWrite) == 0) return false;
    int64_t parent = owned.tree.ObjectParent(id);
    owned.tree.UpdateGroupTotals(parent, true);
    owned.tree.PropagateChecksum(id, kPropagateAll);
    return true;
  });
  return {};
}
