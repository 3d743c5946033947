// The console's account commands that are not group or list handling:
// user create or update with its device list (131), user delete (135),
// device list read (137), and the database self-test (175).
#include "db/admin_db_commands.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crypto/random_id.h"
#include "db/db_handlers.h"
#include "db/device_list.h"
#include "db/sql_runner.h"
#include "foundation/diag_log.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"
#include "protocol/user_records.h"

namespace {

constexpr int kMaxUserDeletes = 1000;
constexpr size_t kMaxDeviceListText = 255;
constexpr int kSelfTestPhaseMs = 5000;

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string Field(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// Lower-case letters, one draw of the random identifier generator each.
std::string RandomLetters(size_t count) {
  std::string text(count, 'a');
  for (char& c : text) c = char('a' + (NextRandomId() & 0x7FFFFFFF) % 26);
  return text;
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

// Tests shorten the self-test through KMAP_DB_SELF_TEST_MS.
int SelfTestPhaseMs() {
  const char* env = std::getenv("KMAP_DB_SELF_TEST_MS");
  return env && std::atoi(env) > 0 ? std::atoi(env) : kSelfTestPhaseMs;
}

}  // namespace

// More than ten devices: the request is refused whole (no statement, no
// broadcast) rather than stored cut, so an account never ends up with a
// device list other than the one the console sent.
// A reserved id (IsReservedUserId) is refused before any statement: only
// the requesting console hears it, as 132 with nParam 0 and its record,
// since nothing changed that other consoles would have to show.
DbReply HandleSaveUser(const DbRequest& r, MysqlConnection& db, DbEffects& effects) {
  tagUserRecord user;
  std::memcpy(&user, r.data(), sizeof user);
  if (IsReservedUserId(user.id)) {
    WriteLog(kLogError, "KsDbManager::DealCmd,CMD_ADMIN_SAVE_USER,reserved id,%d", user.id);
    DbReply refused;
    refused.Add(CMD_ADMIN_USER_SAVED, kFlagEnciphered, 0, &user, sizeof user);
    return refused;
  }
  const size_t entries_length = size_t(r.length()) - sizeof user;
  std::optional<std::string> device_text =
      DeviceListText(r.data() + sizeof user, entries_length, effects.Codec());
  if (!device_text) {
    WriteLog(kLogError, "KsDbManager::DealCmd,CMD_ADMIN_SAVE_USER,too many devices,%zu", entries_length / 8);
    return {};
  }
  const std::string name = db.Escape(Field(user.name, sizeof user.name));
  const std::string passwd = db.Escape(Field(user.passwd, sizeof user.passwd));
  const std::string list = db.Escape(*device_text);
  // The statement holds a password: its outcome is not logged.
  db.Query(
      Printf("insert into user(id,name,passwd,groupid,loginlimit,tel,secflag,authflag,staflag,ctime,unitcnt) "
             "values (%d,'%s', '%s',%d,'%s','',0,0,0,%u,0) ON DUPLICATE KEY UPDATE name='%s',passwd='%s',"
             "groupid=%d,loginlimit='%s'",
             user.id, name.c_str(), passwd.c_str(), user.groupid, list.c_str(), r.now, name.c_str(),
             passwd.c_str(), user.groupid, list.c_str()));
  tagUserRecord read_only_view = user;
  std::memset(read_only_view.passwd, 0, sizeof read_only_view.passwd);
  effects.BroadcastToAdminsByLevel(CMD_ADMIN_USER_SAVED, 1, &user, &read_only_view, sizeof user);
  return {};
}

// The user's positions, tracking settings, messages, objects and
// attachments stay.
DbReply HandleDeleteUsers(const DbRequest& r, MysqlConnection& db, DbEffects& effects) {
  const int n = std::min(r.length() / 4, kMaxUserDeletes);
  std::vector<int32_t> ids(size_t(std::max(n, 0)));
  if (n > 0) std::memcpy(ids.data(), r.data(), ids.size() * 4);
  const bool done = n > 0 && db.IsOpen();
  if (done) {
    std::string list;
    for (int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    db.Query("delete from user where id in(" + list + ")");
    db.Query("delete from user_detail where id in(" + list + ")");
  }
  effects.BroadcastToAdmins(CMD_ADMIN_USERS_DELETED, done ? 1 : 0, ids.data(), ids.size() * 4);
  return {};
}

DbReply HandleReadDeviceList(const DbRequest& r, MysqlConnection& db, DbEffects& effects) {
  int32_t id;
  std::memcpy(&id, r.data(), sizeof id);
  const std::string sql = Printf("select loginlimit from user where id=%d", id);
  std::string text;
  {
    SqlRows rows(db, sql);
    if (!rows) {
      WriteLog(kLogSql, "KsDbManager::DealCmd,CMD_ADMIN_GET_USER_LOGIN_LIMIT,strSql=[%s],%s", sql.c_str(),
               db.Error().c_str());
      return {};
    }
    for (const SqlRow& row : rows) {
      text = row.Str(0, kMaxDeviceListText);
      break;
    }
  }
  std::vector<uint8_t> devices = StoredDeviceEntries(text, effects.Codec());
  DbReply reply;
  reply.Add(CMD_ADMIN_USER_LOGIN_LIMIT, kFlagEnciphered, 0, devices.data(), devices.size());
  return reply;
}

tagDbSelfTestResult RunDbSelfTest(MysqlConnection& db, uint32_t now, int phase_ms,
                                  const std::atomic<bool>& stop) {
  db.Query("drop table ks_dbtest1");
  db.Query("drop table ks_dbtest2");
  db.Query(
      "create table ks_dbtest1 (id bigint primary key,name char(32) not null, passwd char(20) not null, "
      "ctime int unsigned not null)");
  db.Query(
      "create table ks_dbtest2 (id bigint primary key,name char(32) not null, ctime int unsigned not null, "
      "msgb mediumblob)");
  int64_t first = 0, second = 0;
  auto start = std::chrono::steady_clock::now();
  while (!stop && ElapsedMs(start) <= phase_ms) {
    std::string name = RandomLetters(10), passwd = RandomLetters(10);
    db.Query(Printf("insert into ks_dbtest1 (id,name,passwd,ctime) values(%lld,'%s','%s',%u)",
                    static_cast<long long>(NextRandomId()), db.Escape(name).c_str(),
                    db.Escape(passwd).c_str(), now));
    ++first;
  }
  start = std::chrono::steady_clock::now();
  while (!stop && ElapsedMs(start) <= phase_ms) {
    std::string name = RandomLetters(10);
    long long id = NextRandomId();
    std::string blob = RandomLetters(size_t((NextRandomId() & 0x7FFFFFFF) % 1000 + 500));
    SaveBlobOpt(db,
                Printf("insert into ks_dbtest2 (id,name,ctime,msgb) values(%lld,'%s',%u,?)", id,
                       db.Escape(name).c_str(), now),
                blob.data(), blob.size());
    ++second;
  }
  db.Query("drop table ks_dbtest1");
  db.Query("drop table ks_dbtest2");
  tagDbSelfTestResult result{};
  result.nInsertsPerSecond1 = int32_t(first * 1000 / phase_ms);
  result.nInsertsPerSecond2 = int32_t(second * 1000 / phase_ms);
  return result;
}

// The ten seconds run on a thread and connection of their own, so that this
// database thread goes on serving the queue; the console's session is
// answered when they are over.
DbReply HandleSelfTest(const DbRequest& r, MysqlConnection&, DbEffects& effects) {
  const int sock = r.sock;
  const int32_t serial = r.serial;
  const uint32_t now = r.now;
  DbEffects* out = &effects;
  effects.RunDetached([sock, serial, now, out](MysqlConnection& db, const std::atomic<bool>& stop) {
    tagDbSelfTestResult result = RunDbSelfTest(db, now, SelfTestPhaseMs(), stop);
    if (!stop)
      out->SendToSession(sock, serial, CMD_ADMIN_DB_SELF_TEST, kFlagEnciphered, 0, &result, sizeof result);
  });
  return {};
}
