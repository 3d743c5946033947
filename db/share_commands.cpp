// The grant commands: attachment grants (383, 385, 387), the friends of a
// shared group (391, 393, 395) and the list of groups shared by or with the
// requester (397).
//
// Grants are always the requester's own: every statement names the
// requester as the owner. A grant sent with flag 0 is stored as 128 ("no
// access", which also overrides the default row for all friends) and shown
// as 0 again. A grant list is written in one transaction; when a statement
// fails nothing changes and no reply is sent (the client does not take a
// refusal for a success).
#include <algorithm>
#include <vector>

#include "db/db_handlers.h"
#include "db/object_request.h"
#include "db/object_tables.h"
#include "db/object_write_frame.h"
#include "db/sql_runner.h"
#include "foundation/diag_log.h"
#include "net/packet_header.h"
#include "protocol/attachment_records.h"
#include "protocol/command_codes.h"

namespace {

using ll = long long;

constexpr uint8_t kFlagsCompressed = kFlagEnciphered | kFlagCompressed;
constexpr size_t kGroupIdAndReserved = 16;

int32_t StoredFlag(int32_t flag) {
  return flag == 0 ? kShareDenied : flag;
}
int32_t ShownFlag(int32_t flag) {
  return flag == kShareDenied ? 0 : flag;
}

// The 8-byte ids from `offset` to the end; empty when their count is
// outside 1..kMaxShareIds.
std::vector<int64_t> FriendIds(const DbRequest& r, size_t offset) {
  if (size_t(r.length()) < offset) return {};
  const size_t n = (size_t(r.length()) - offset) / 8;
  if (n < 1 || n > size_t(kMaxShareIds)) return {};
  std::vector<int64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = PayloadAt<int64_t>(r, offset + 8 * i);
  return ids;
}

// Runs the statements in one transaction that holds the requester's tree
// lock (a grant is part of what a tree write reads); false (logged) when one
// fails.
bool RunAll(MysqlConnection& db, int64_t owner, const std::vector<std::string>& statements,
            const char* what) {
  return RunOwnerTreeWrite(db, owner, [&] {
    for (const std::string& sql : statements)
      if (!db.Query(sql)) {
        WriteLog(kLogError, "CDbShare::%s Error,MYSQL_QUERY,%s", what, db.Error().c_str());
        return false;
      }
    return true;
  });
}

// One shared group: its id and the flag that lists it.
struct SharedGroup {
  int64_t group;
  int32_t flag;
};

// Adds the rows' groups that are not listed yet; false when the statement fails.
bool AddSharedGroups(MysqlConnection& db, const std::string& sql, const char* failure_line,
                     std::vector<SharedGroup>& groups) {
  SqlRows rows(db, sql);
  if (!rows) {
    WriteLog(kLogError, failure_line, db.Error().c_str());
    return false;
  }
  for (const SqlRow& row : rows) {
    const int64_t group = row.Int64(0);
    bool listed =
        std::any_of(groups.begin(), groups.end(), [&](const SharedGroup& g) { return g.group == group; });
    if (!listed) groups.push_back({group, ShownFlag(row.Int(1))});
  }
  return true;
}

}  // namespace

DbReply HandleGetAttaShares(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  SqlRows rows(db, SqlFormat("select fndid,shareflag from user_atta_share where userid=%lld", ll(r.my_id)));
  if (!rows) {
    WriteLog(kLogError, "CDbSrv::CMD_GET_OBJ_ATTA_SHARE Error,MYSQL_QUERY,%s", db.Error().c_str());
    return {};
  }
  std::vector<tagAttaShare> shares;
  for (const SqlRow& row : rows) shares.push_back({row.Int64(0), ShownFlag(row.Int(1)), {}});
  DbReply reply;
  reply.Add(CMD_GET_OBJ_ATTA_SHARE_REPLY, kFlagsCompressed, int32_t(shares.size()), shares.data(),
            shares.size() * sizeof(tagAttaShare));
  return reply;
}

DbReply HandleSetAttaShares(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const size_t n = size_t(r.length()) / sizeof(tagAttaShare);
  if (n < 1 || n > size_t(kMaxShareIds)) return {};
  std::vector<std::string> statements;
  for (size_t i = 0; i < n; ++i) {
    const tagAttaShare share = PayloadAt<tagAttaShare>(r, i * sizeof(tagAttaShare));
    const int32_t flag = StoredFlag(share.flag);
    statements.push_back(
        SqlFormat("insert into user_atta_share(userid,fndid,shareflag) values(%lld,%lld,%d) ON "
                  "DUPLICATE KEY UPDATE shareflag=%d",
                  ll(r.my_id), ll(share.friend_id), flag, flag));
  }
  if (!RunAll(db, r.my_id, statements, "CMD_SET_OBJ_ATTA_SHARE")) return {};
  DbReply reply;
  reply.Add(CMD_SET_OBJ_ATTA_SHARE_REPLY, kFlagEnciphered, 0);
  return reply;
}

DbReply HandleDeleteAttaShares(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  std::vector<int64_t> friends = FriendIds(r, 0);
  if (friends.empty()) return {};
  if (!RunAll(db, r.my_id,
              {SqlFormat("delete from user_atta_share where userid=%lld and fndid in %s", ll(r.my_id),
                         IdListText(friends).c_str())},
              "CMD_DEL_OBJ_ATTA_SHARE"))
    return {};
  DbReply reply;
  reply.Add(CMD_DEL_OBJ_ATTA_SHARE_REPLY, kFlagEnciphered, 0);
  return reply;
}

DbReply HandleGetGroupShares(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const int64_t group = PayloadAt<int64_t>(r, 0);
  SqlRows rows(db, SqlFormat("select fndid,shareflag from user_objgrp_share where userid=%lld and uoid=%lld",
                             ll(r.my_id), ll(group)));
  if (!rows) {
    WriteLog(kLogError, "CDbShare::CMD_GET_OBJ_ATTA_SHARE Error,MYSQL_QUERY,%s", db.Error().c_str());
    return {};
  }
  std::vector<tagObjShare> shares;
  for (const SqlRow& row : rows) shares.push_back({{}, row.Int64(0), ShownFlag(row.Int(1)), {}});
  DbReply reply;
  reply.Add(CMD_GET_USER_OBJ_SHARE_REPLY, kFlagsCompressed, int32_t(shares.size()), shares.data(),
            shares.size() * sizeof(tagObjShare));
  return reply;
}

// The root and group 0 cannot be shared. The grants of the requester's
// groups that no longer exist go at the same time.
DbReply HandleSetGroupShare(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const int64_t group = PayloadAt<int64_t>(r, 0);
  const int64_t friend_id = PayloadAt<int64_t>(r, 8);
  const int32_t flag = StoredFlag(PayloadAt<int32_t>(r, 16));
  if (group <= kRootGroupId) return {};
  const ll owner = r.my_id;
  if (!RunAll(db, r.my_id,
              {SqlFormat(
                   "insert into user_objgrp_share(userid,uoid,fndid,shareflag) values(%lld,%lld,%lld,%d) ON "
                   "DUPLICATE KEY UPDATE shareflag=%d",
                   owner, ll(group), ll(friend_id), flag, flag),
               SqlFormat("delete from user_objgrp_share where userid=%lld and uoid not in(select uoid from "
                         "user_obj_group_%lld where userid=%lld)",
                         owner, kObjTableSuffix, owner)},
              "CMD_SET_USER_OBJ_SHARE"))
    return {};
  DbReply reply;
  reply.Add(CMD_SET_USER_OBJ_SHARE_REPLY, kFlagEnciphered, 0);
  return reply;
}

DbReply HandleDeleteGroupShares(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  std::vector<int64_t> friends = FriendIds(r, kGroupIdAndReserved);
  if (friends.empty()) return {};
  const int64_t group = PayloadAt<int64_t>(r, 0);
  if (!RunAll(db, r.my_id,
              {SqlFormat("delete from user_objgrp_share where userid=%lld and uoid=%lld and fndid in %s",
                         ll(r.my_id), ll(group), IdListText(friends).c_str())},
              "CMD_DEL_USER_OBJ_SHARE"))
    return {};
  DbReply reply;
  reply.Add(CMD_DEL_USER_OBJ_SHARE_REPLY, kFlagEnciphered, 0, r.data(), kGroupIdAndReserved);
  return reply;
}

// Another owner's groups shared with the requester (the requester's own
// row wins over the default row for all friends, and a group without the
// read bit is left out), or the requester's own shared groups with every
// right.
DbReply HandleGetSharedGroups(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  int64_t owner = PayloadAt<int64_t>(r, 0);
  if (owner == r.my_id) owner = 0;
  const std::string granted =
      owner != 0 ? SqlFormat("select uoid,shareflag from user_objgrp_share where userid=%lld and fndid=%lld",
                             ll(owner), ll(r.my_id))
                 : SqlFormat("select distinct uoid,%d from user_objgrp_share where userid=%lld",
                             int(kShareAll), ll(r.my_id));
  std::vector<SharedGroup> groups;
  if (!AddSharedGroups(db, granted, "CDbSrv::CMD_GET_OBJ_SHARE_LIST Error,MYSQL_QUERY,%s", groups)) return {};
  // Groups shared with every friend, unless the friend's own row said otherwise.
  const std::string for_all =
      SqlFormat("select uoid,shareflag from user_objgrp_share where userid=%lld and fndid=0", ll(owner));
  if (owner > 0 &&
      !AddSharedGroups(db, for_all, "CDbSrv::CMD_GET_OBJ_SHARE_LIST 1 Error,MYSQL_QUERY,%s", groups))
    return {};
  std::erase_if(groups, [](const SharedGroup& g) { return (g.flag & kShareRead) == 0; });
  if (groups.size() > size_t(kMaxSharedGroups)) groups.resize(kMaxSharedGroups);

  std::vector<tagObjGroup> records(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    records[i].uoid = groups[i].group;
    records[i].shareflag = uint8_t(groups[i].flag);
  }
  ObjectTree tree(db, owner != 0 ? owner : r.my_id, r.now);
  tree.GetObjGroupInfo(records);
  std::erase_if(records, [](const tagObjGroup& g) { return g.found == 0; });
  DbReply reply;
  reply.Add(CMD_GET_OBJ_SHARE_LIST_REPLY, kFlagEnciphered, 0, records.data(),
            records.size() * sizeof(tagObjGroup));
  return reply;
}
