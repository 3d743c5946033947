// Password change, user and group lists, group create/rename/delete, and
// the user detail record.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/db_handlers.h"
#include "db/sql_runner.h"
#include "db/user_details.h"
#include "foundation/diag_log.h"
#include "protocol/command_codes.h"
#include "protocol/command_table.h"
#include "protocol/readonly_levels.h"
#include "protocol/user_records.h"

namespace {

constexpr int kMaxGroupDeletes = 1000;
constexpr size_t kPasswordBytes = 16;

// Zero-fills the whole field and copies at most size-1 bytes, so the field ends in a zero even
// when the text is longer.
void CopyText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::strncpy(field, text.c_str(), size - 1);
}

// Reads the 4-byte integer at offset only when the request holds all four bytes; a shorter request
// reads as 0.
int32_t IntAt(const DbRequest& r, size_t offset) {
  int32_t v = 0;
  if (offset + 4 <= size_t(r.length())) std::memcpy(&v, r.data() + offset, 4);
  return v;
}

}  // namespace

// The statement carries the new password: a failure logs the statement
// with the password masked and the error number only (an error text may
// quote the statement).
DbReply HandleChangePassword(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const char* body = reinterpret_cast<const char*>(r.data());
  // The password stops at the first zero byte, at 16 bytes, or at the end of the request,
  // whichever comes first.
  std::string password(body, strnlen(body, std::min(kPasswordBytes, size_t(r.length()))));
  std::string where = "' where id=" + std::to_string(int32_t(r.my_id));
  DbReply reply;
  // Only a successful update adds a reply; a failure returns an empty one.
  if (db.Query("update user set passwd='" + db.Escape(password) + where))
    reply.Add(CMD_COMP_CHG_PWD_REPLY, kFlagEnciphered | kFlagCompressed, 0);
  else
    WriteLog(kLogSql, "KsDbManager::DealCmd,err,strSql=[%s],%u",
             ("update user set passwd='***" + where).c_str(), db.Errno());
  return reply;
}

DbReply HandleGroupList(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  DbReply reply;
  // A closed connection returns an empty reply with no log line.
  if (!db.IsOpen()) return reply;
  SqlRows rows(db, "select id,parentid,name from ugroup order by parentid,name");
  if (!rows) {
    WriteLog(kLogError, "KsDbManager::GetGroup,failed(%s)", db.Error().c_str());
    return reply;
  }
  std::vector<tagGroupRecord> groups;
  for (const SqlRow& row : rows) {
    tagGroupRecord g{};
    g.id = row.Int(0);
    g.parentid = row.Int(1);
    CopyText(g.name, sizeof g.name, row.Str(2));
    groups.push_back(g);
  }
  reply.Add(ReplyCode(r.cmd), kFlagEnciphered | kFlagCompressed, int32_t(groups.size()), groups.data(),
            groups.size() * sizeof(tagGroupRecord));
  return reply;
}

DbReply HandleUserList(const DbRequest& r, MysqlConnection& db, DbEffects& effects) {
  DbReply reply;
  if (!db.IsOpen()) return reply;
  std::vector<tagUserRecord> users;
  {
    SqlRows rows(db, "select id,groupid,name,tel,passwd from user order by name");
    if (!rows) {
      WriteLog(kLogError, "KsDbManager::GetUser,failed(%s)", db.Error().c_str());
      return reply;
    }
    for (const SqlRow& row : rows) {
      tagUserRecord u{};
      u.id = row.Int(0);
      u.groupid = row.Int(1);
      CopyText(u.name, sizeof u.name, row.Str(2));
      CopyText(u.tel, sizeof u.tel, row.Str(3));
      CopyText(u.passwd, sizeof u.passwd, row.Str(4));
      users.push_back(u);
    }
  }
  // A failed detail query yields an empty map, so the users keep zero detail fields and the list
  // still goes out.
  std::map<int32_t, UserDetail> details = LoadAllUserDetails(db);
  // Passwords never leave in a list: clients need no other user's password,
  // and read-only administrators may not see them either.
  bool show_passwords = r.login_kind == kLoginAdmin && r.readonly_level == kReadOnlyOff;
  for (tagUserRecord& u : users) {
    auto it = details.find(u.id);
    if (it != details.end()) {
      u.detail36 = it->second.Int(kUserDetailValueOffset);
      u.detail40 = it->second.Int(kUserDetailSyncOffset);
    }
    // Online state comes from the session side through effects, not from the database.
    u.online = effects.IsOnline(int64_t(u.id)) ? 1 : 0;
    if (!show_passwords) std::memset(u.passwd, 0, sizeof u.passwd);
  }
  reply.Add(ReplyCode(r.cmd), kFlagEnciphered | kFlagCompressed, int32_t(users.size()), users.data(),
            users.size() * sizeof(tagUserRecord));
  return reply;
}

DbReply HandleSaveGroup(const DbRequest& r, MysqlConnection& db, DbEffects& effects) {
  tagGroupRecord group{};
  // A short request leaves the rest of the record zero, and the last name byte is forced to zero
  // before escaping.
  std::memcpy(&group, r.data(), std::min<size_t>(size_t(r.length()), sizeof group));
  group.name[sizeof group.name - 1] = 0;
  std::string name = db.Escape(group.name);
  int32_t id = group.id;
  // Id 0 asks for a new group. The generated insert id becomes its id, and a failed insert leaves
  // it 0.
  if (id == 0) {
    if (db.Query("insert into ugroup(parentid,name,secflag,staflag) values (" +
                 std::to_string(group.parentid) + ",'" + name + "',0,0)"))
      id = int32_t(mysql_insert_id(db.handle()));
  } else {
    db.Query("update ugroup set parentid=" + std::to_string(group.parentid) + ",name='" + name +
             "' where id=" + std::to_string(id));
  }
  group.id = id;
  // Admins receive the record with its final id. The flag is 1 only while the connection is open
  // and the id is positive.
  effects.BroadcastToAdmins(CMD_ADMIN_GROUP_SAVED, db.IsOpen() && id > 0 ? 1 : 0, &group, sizeof group);
  return {};
}

DbReply HandleDeleteGroups(const DbRequest& r, MysqlConnection& db, DbEffects& effects) {
  // Each 4 bytes is one group id; trailing bytes short of four are ignored.
  int n = r.length() / 4;
  std::vector<int32_t> requested(static_cast<size_t>(n));
  if (n > 0) std::memcpy(requested.data(), r.data(), size_t(n) * 4);
  std::string deletable;
  // At most 1,000 ids are checked, and the loop stops if the connection closes.
  for (int i = 0; db.IsOpen() && i < n && i < kMaxGroupDeletes; ++i) {
    std::string id = std::to_string(requested[size_t(i)]);
    // A group that still has child groups or users is left out of the delete.
    if (DoAndGetSqlRowNum64(db, "select count(*) from ugroup where parentid=" + id) > 0) continue;
    if (DoAndGetSqlRowNum64(db, "select count(*) from user where groupid=" + id) > 0) continue;
    deletable += (deletable.empty() ? "" : ",") + id;
  }
  // All deletable ids go in one statement, so ids 3 and 7 give "delete from ugroup where id
  // in(3,7)".
  if (!deletable.empty()) db.Query("delete from ugroup where id in(" + deletable + ")");
  // The broadcast carries every requested id, including those that were kept.
  effects.BroadcastToAdmins(CMD_ADMIN_GROUPS_DELETED, db.IsOpen() && n > 0 ? 1 : 0, requested.data(),
                            size_t(n) * 4);
  return {};
}

DbReply HandleReadDetail(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  int32_t id = IntAt(r, 0);
  UserDetail detail{};
  // Without a stored record, the reply holds a zeroed record carrying only the requested id, with
  // a flag of 0.
  detail.SetInt(0, id);
  std::optional<UserDetail> stored = LoadUserDetail(db, id);
  if (stored) detail = *stored;
  DbReply reply;
  reply.Add(CMD_ADMIN_READ_DETAIL_REPLY, kFlagEnciphered, stored ? 1 : 0, detail.bytes, sizeof detail.bytes);
  return reply;
}

DbReply HandleWriteDetail(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  UserDetail detail{};
  std::memcpy(detail.bytes, r.data(), std::min<size_t>(size_t(r.length()), kUserDetailSize));
  // The record's own first integer names the user whose record is stored.
  int32_t id = detail.Int(0);
  // The synchronisation time belongs to the user's devices, not the console.
  if (std::optional<UserDetail> stored = LoadUserDetail(db, id))
    detail.SetInt(kUserDetailSyncOffset, stored->Int(kUserDetailSyncOffset));
  StoreUserDetail(db, id, detail);
  DbReply reply;
  reply.Add(CMD_ADMIN_WRITE_DETAIL_REPLY, kFlagEnciphered, 1, detail.bytes, sizeof detail.bytes);
  return reply;
}

// Only the requesting user's own record changes; a request naming another
// user is ignored.
DbReply HandleSetAutoSyncTime(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  int32_t id = IntAt(r, 0), time = IntAt(r, 4);
  if (id == int32_t(r.my_id)) {
    // No record is created here; the time is written only into a record that already exists.
    if (std::optional<UserDetail> detail = LoadUserDetail(db, id)) {
      detail->SetInt(kUserDetailSyncOffset, time);
      StoreUserDetail(db, id, *detail);
    }
  }
  return {};
}
