// Password change, user and group lists, group create/rename/delete, and
// the user detail record.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/db_service.h"
#include "db/sql_runner.h"
#include "db/user_records.h"
#include "foundation/diag_log.h"
#include "net/engine.h"
#include "session/session.h"
#include "session/session_context.h"

namespace {

constexpr int kMaxGroupDeletes = 1000;

void CopyText(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  if (text) std::strncpy(field, text, size - 1);
}

int32_t IntAt(const DbRequest& r, size_t offset) {
  int32_t v = 0;
  if (offset + 4 <= size_t(r.length())) std::memcpy(&v, r.body.data() + offset, 4);
  return v;
}

}  // namespace

std::optional<UserDetail> DbWorker::GetUserDetail(int32_t id) {
  std::string sql = "select detail from user_detail where id=" + std::to_string(id);
  if (!db_.Query(sql)) {
    WriteLog(kLogSql, "KsDbManager::GetUserDetail,err,strSql=[%s],%s", sql.c_str(), db_.Error().c_str());
    return std::nullopt;
  }
  std::optional<UserDetail> detail;
  if (MYSQL_RES* rows = mysql_store_result(db_.handle())) {
    if (MYSQL_ROW row = mysql_fetch_row(rows)) detail = DecodeUserDetail(row[0] ? row[0] : "");
    mysql_free_result(rows);
  }
  return detail;
}

bool DbWorker::SetUserDetail(int32_t id, const UserDetail& detail) {
  std::string text = EncodeUserDetail(detail);  // its alphabet needs no escaping
  return db_.Query("insert into user_detail(id,detail) values (" + std::to_string(id) + ",'" + text +
                   "') ON DUPLICATE KEY UPDATE detail='" + text + "'");
}

// Every readable detail record by user id; rows with an id of 0 or less, or
// whose text does not decode, are skipped.
std::map<int32_t, UserDetail> DbWorker::AllUserDetails() {
  std::map<int32_t, UserDetail> details;
  const char* sql = "select id,detail from user_detail";
  if (!db_.Query(sql)) {
    WriteLog(kLogSql, "KsDbManager::GetUserDetail,err,strSql=[%s],%s", sql, db_.Error().c_str());
    return details;
  }
  if (MYSQL_RES* rows = mysql_store_result(db_.handle())) {
    while (MYSQL_ROW row = mysql_fetch_row(rows)) {
      int32_t id = row[0] ? std::atoi(row[0]) : 0;
      auto detail = DecodeUserDetail(row[1] ? row[1] : "");
      if (id > 0 && detail) details[id] = *detail;
    }
    mysql_free_result(rows);
  }
  return details;
}

Session* DbWorker::ChangePassword(Session*, DbRequest& r) {
  Unlock(r);
  std::string password(reinterpret_cast<const char*>(r.body.data()), strnlen(reinterpret_cast<const char*>(r.body.data()), 16));
  std::string sql = "update user set passwd='" + db_.Escape(password) + "' where id=" + std::to_string(int32_t(r.my_id));
  bool ok = db_.Query(sql);
  if (!ok) WriteLog(kLogSql, "KsDbManager::DealCmd,err,strSql=[%s],%s", sql.c_str(), db_.Error().c_str());
  Session* session = Relock(r);
  if (session && ok) SendReply(session, 3, 0, 718, 0, nullptr, 0, 0);
  return session;
}

Session* DbWorker::GroupList(Session*, DbRequest& r) {
  Unlock(r);
  std::vector<tagGroupRecord> groups;
  bool ok = connected_ && db_.Query("select id,parentid,name from ugroup order by parentid,name");
  if (connected_ && !ok) WriteLog(kLogError, "KsDbManager::GetGroup,failed(%s)", db_.Error().c_str());
  if (ok) {
    if (MYSQL_RES* rows = mysql_store_result(db_.handle())) {
      while (MYSQL_ROW row = mysql_fetch_row(rows)) {
        tagGroupRecord g{};
        g.id = row[0] ? std::atoi(row[0]) : 0;
        g.parentid = row[1] ? std::atoi(row[1]) : 0;
        CopyText(g.name, sizeof g.name, row[2]);
        groups.push_back(g);
      }
      mysql_free_result(rows);
    }
  }
  Session* session = Relock(r);
  if (session && ok)
    SendReply(session, 3, 0, uint16_t(r.cmd + 1), int32_t(groups.size()), groups.data(),
              int32_t(groups.size() * sizeof(tagGroupRecord)), 0);
  return session;
}

Session* DbWorker::UserList(Session*, DbRequest& r) {
  Unlock(r);
  std::vector<tagUserRecord> users;
  bool ok = connected_ && db_.Query("select id,groupid,name,tel,passwd from user order by name");
  if (connected_ && !ok) WriteLog(kLogError, "KsDbManager::GetUser,failed(%s)", db_.Error().c_str());
  if (ok) {
    if (MYSQL_RES* rows = mysql_store_result(db_.handle())) {
      while (MYSQL_ROW row = mysql_fetch_row(rows)) {
        tagUserRecord u{};
        u.id = row[0] ? std::atoi(row[0]) : 0;
        u.groupid = row[1] ? std::atoi(row[1]) : 0;
        CopyText(u.name, sizeof u.name, row[2]);
        CopyText(u.tel, sizeof u.tel, row[3]);
        CopyText(u.passwd, sizeof u.passwd, row[4]);
        users.push_back(u);
      }
      mysql_free_result(rows);
    }
    std::map<int32_t, UserDetail> details = AllUserDetails();
    SessionRegistry& registry = service_->context().registry();
    // Passwords never leave in a list: clients need no other user's
    // password, and read-only administrators may not see them either.
    bool show_passwords = r.login_kind == 1 && r.readonly_level == 0;
    for (tagUserRecord& u : users) {
      auto it = details.find(u.id);
      if (it != details.end()) {
        u.detail36 = it->second.Int(kUserDetailValueOffset);
        u.detail40 = it->second.Int(kUserDetailSyncOffset);
      }
      u.online = registry.FindUser(int64_t(u.id)) ? 1 : 0;
      if (!show_passwords) std::memset(u.passwd, 0, sizeof u.passwd);
    }
  }
  Session* session = Relock(r);
  if (session && ok)
    SendReply(session, 3, 0, uint16_t(r.cmd + 1), int32_t(users.size()), users.data(),
              int32_t(users.size() * sizeof(tagUserRecord)), 0);
  return session;
}

Session* DbWorker::SaveGroup(Session*, DbRequest& r) {
  Unlock(r);
  tagGroupRecord group{};
  std::memcpy(&group, r.body.data(), std::min<size_t>(size_t(r.length()), sizeof group));
  group.name[sizeof group.name - 1] = 0;
  std::string name = db_.Escape(group.name);
  int32_t id = group.id;
  if (connected_) {
    if (id == 0) {
      if (db_.Query("insert into ugroup(parentid,name,secflag,staflag) values (" + std::to_string(group.parentid) +
                    ",'" + name + "',0,0)"))
        id = int32_t(mysql_insert_id(db_.handle()));
    } else {
      db_.Query("update ugroup set parentid=" + std::to_string(group.parentid) + ",name='" + name +
                "' where id=" + std::to_string(id));
    }
  }
  group.id = id;
  service_->BroadcastToAdmins(130, connected_ && id > 0 ? 1 : 0, &group, sizeof group);
  return Relock(r);
}

Session* DbWorker::DeleteGroups(Session*, DbRequest& r) {
  Unlock(r);
  int n = r.length() / 4;
  std::vector<int32_t> requested(static_cast<size_t>(n));
  if (n > 0) std::memcpy(requested.data(), r.body.data(), size_t(n) * 4);
  std::string deletable;
  for (int i = 0; connected_ && i < n && i < kMaxGroupDeletes; ++i) {
    std::string id = std::to_string(requested[size_t(i)]);
    if (DoAndGetSqlRowNum64(db_, "select count(*) from ugroup where parentid=" + id) > 0) continue;
    if (DoAndGetSqlRowNum64(db_, "select count(*) from user where groupid=" + id) > 0) continue;
    deletable += (deletable.empty() ? "" : ",") + id;
  }
  if (!deletable.empty()) db_.Query("delete from ugroup where id in(" + deletable + ")");
  service_->BroadcastToAdmins(134, connected_ && n > 0 ? 1 : 0, requested.data(), int32_t(n * 4));
  return Relock(r);
}

Session* DbWorker::ReadDetail(Session*, DbRequest& r) {
  Unlock(r);
  int32_t id = IntAt(r, 0);
  UserDetail detail{};
  detail.SetInt(0, id);
  std::optional<UserDetail> stored = GetUserDetail(id);
  if (stored) detail = *stored;
  Session* session = Relock(r);
  if (session) SendReply(session, 1, 0, 172, stored ? 1 : 0, detail.bytes, sizeof detail.bytes, 0);
  return session;
}

Session* DbWorker::WriteDetail(Session*, DbRequest& r) {
  Unlock(r);
  UserDetail detail{};
  std::memcpy(detail.bytes, r.body.data(), std::min<size_t>(size_t(r.length()), kUserDetailSize));
  int32_t id = detail.Int(0);
  // The synchronisation time belongs to the user's devices, not the console.
  if (std::optional<UserDetail> stored = GetUserDetail(id))
    detail.SetInt(kUserDetailSyncOffset, stored->Int(kUserDetailSyncOffset));
  SetUserDetail(id, detail);
  Session* session = Relock(r);
  if (session) SendReply(session, 1, 0, 174, 1, detail.bytes, sizeof detail.bytes, 0);
  return session;
}

// Only the requesting user's own record changes; a request naming another
// user is ignored.
Session* DbWorker::SetAutoSyncTime(Session*, DbRequest& r) {
  Unlock(r);
  int32_t id = IntAt(r, 0), time = IntAt(r, 4);
  if (id == int32_t(r.my_id)) {
    if (std::optional<UserDetail> detail = GetUserDetail(id)) {
      detail->SetInt(kUserDetailSyncOffset, time);
      SetUserDetail(id, *detail);
    }
  }
  return Relock(r);
}
