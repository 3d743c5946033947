// The object store's delete command (343): objects and groups into the
// recycle group or erased, the recycle group emptied, the whole tree erased.
#include <cstring>
#include <string>
#include <vector>

#include "db/db_handlers.h"
#include "db/object_request.h"
#include "db/object_tables.h"
#include "db/object_write_frame.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"

namespace {

using ll = long long;
using ull = unsigned long long;

// A friend deletes only inside groups granted with the delete right: both
// where each object is stored (a folder object as its own group, so a
// group set to "no access" cannot be deleted from above) and where the
// request says it is. The reserved groups and their folder objects are
// never a friend's to delete.
bool FriendMayDelete(OwnerTree& owned, const std::vector<tagObjRef>& refs) {
  ObjectAccess& access = owned.access;
  if (access.IsOwner()) return true;
  for (const tagObjRef& ref : refs) {
    if (IsReservedForFriends(ref.uoid)) return false;
    if (!access.MayInGroup(ref.parent, kShareDelete)) return false;
    StoredPlace object = owned.tree.ObjectPlace(ref.uoid);
    if (!object.read) return false;
    if (object.exists && (access.ObjectRights(ref.uoid) & kShareDelete) == 0) return false;
  }
  return true;
}

void DeleteRefs(ObjectTree& tree, const std::vector<tagObjRef>& refs, int mode) {
  MysqlConnection& db = tree.db();
  const ll owner = tree.owner();
  bool root = false, recycle = false;
  for (const tagObjRef& ref : refs) {
    root |= ref.uoid == kRootGroupId;
    recycle |= ref.uoid == kRecycleGroupId;
  }
  if (root && recycle) {
    db.Query(SqlFormat("delete from user_obj_%lld where userid=%lld", kObjTableSuffix, owner));
    db.Query(SqlFormat("delete from user_obj_group_%lld where userid=%lld", kObjTableSuffix, owner));
  } else if (root) {
    db.Query(SqlFormat("delete from user_obj_group_%lld where userid=%lld", kObjTableSuffix, owner));
    db.Query(SqlFormat("delete from user_obj_%lld where userid=%lld and uoid=%d", kObjTableSuffix, owner,
                       int(kRootGroupId)));
    db.Query(SqlFormat("update user_obj_%lld set uoparentid=%d where userid=%lld and uoparentid=%d",
                       kObjTableSuffix, int(kRecycleGroupId), owner, int(kRootGroupId)));
    db.Query(SqlFormat("update user_obj_%lld set delflag=1 where userid=%lld", kObjTableSuffix, owner));
  } else if (recycle) {
    db.Query(SqlFormat("delete from user_obj_%lld where userid=%lld and delflag=1", kObjTableSuffix, owner));
  } else {
    std::string sql =
        SqlFormat("select uoid from user_obj_%lld where userid=%lld and uoid in(", kObjTableSuffix, owner);
    for (const tagObjRef& ref : refs) sql += SqlFormat("%llu,", ull(ref.uoid));
    sql.back() = ')';
    tree.DeleteBySelect(sql, mode);
    tree.UpdateGroupTotals(refs[0].parent, true);
    tree.PropagateChecksum(refs[0].parent, 1000);
  }
}

}  // namespace

DbReply HandleDeleteObjects(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const size_t n = size_t(r.length()) / sizeof(tagObjRef);
  if (n == 0) return {};
  std::vector<tagObjRef> refs(n);
  std::memcpy(refs.data(), r.data(), n * sizeof(tagObjRef));
  const bool with_owner = size_t(r.length()) == n * sizeof(tagObjRef) + 8;
  int64_t owner = with_owner ? OwnerOrUser(PayloadAt<int64_t>(r, n * sizeof(tagObjRef)), r) : r.my_id;
  // All or nothing: a delete that stops half way keeps no part of it.
  bool committed = RunOwnerTreeWrite(db, owner, [&] {
    OwnerTree owned(db, r, owner);
    if (!FriendMayDelete(owned, refs)) return false;
    DeleteRefs(owned.tree, refs, r.param);
    owned.tree.MarkRecycleDirty(false);
    return true;
  });
  if (!committed) return {};
  DbReply reply;
  reply.Add(CMD_DEL_OBJ_REPLY, kFlagEnciphered, 0);
  return reply;
}
