// Login verification of a user (command 701 handed over by the session).
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "db/db_service.h"
#include "db/sql_runner.h"
#include "db/user_records.h"
#include "foundation/diag_log.h"
#include "crypto/idea_cipher.h"
#include "config/login_settings.h"
#include "crypto/md5.h"
#include "foundation/run_log.h"
#include "net/engine.h"
#include "session/session.h"
#include "protocol/server_state.h"
#include "session/session_context.h"

namespace {

constexpr int kLoginOk = 1;
constexpr int kLoginNoMatch = -3;
constexpr int kLoginIdMismatch = -5;
constexpr int kLoginDeviceRefused = -6;
constexpr size_t kMaxDeviceBytes = 39;

struct LoginFields {
  uint64_t machine_code;
  int32_t pc_flag;
  std::string name;
  uint8_t proof[16];
  int64_t user_id;
};

LoginFields ReadFields(const DbRequest& r) {
  LoginFields f{};
  uint8_t record[80] = {};
  std::memcpy(record, r.body.data(), std::min<size_t>(size_t(r.length()), sizeof record));
  std::memcpy(&f.machine_code, record, 8);
  std::memcpy(&f.pc_flag, record + 12, 4);
  f.name.assign(reinterpret_cast<char*>(record + 24), strnlen(reinterpret_cast<char*>(record + 24), 32));
  std::memcpy(f.proof, record + 56, 16);
  std::memcpy(&f.user_id, record + 72, 8);
  return f;
}

bool AllDigits(const std::string& text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ProofMatches(const LoginFields& f, const std::string& stored, const uint8_t key[16]) {
  uint8_t expected[16];
  Md5 md5;
  md5.Update(f.name.data(), std::min<size_t>(f.name.size(), 99));
  md5.Update(stored.data(), stored.size());
  md5.Update(key, 16);
  md5.Final(expected);
  return std::memcmp(expected, f.proof, 16) == 0;
}

// The account's machine codes: the settings text codec of loginlimit, read
// up to the first pair that is not two upper-case hex digits; 40 or more
// bytes mean a damaged list, which admits nothing.
std::vector<uint64_t> DeviceList(const std::string& text, const SettingsTextCodec& codec) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '-') digits += c;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  size_t pairs = 0;
  while (pairs * 2 + 1 < digits.size() && hex(digits[pairs * 2]) && hex(digits[pairs * 2 + 1])) ++pairs;
  if (pairs > kMaxDeviceBytes) return {};
  std::optional<std::vector<uint8_t>> bytes = codec.Decode(digits.substr(0, pairs * 2));
  std::vector<uint64_t> codes;
  if (!bytes) return codes;
  for (size_t i = 0; i + 8 <= bytes->size(); i += 8) {
    uint64_t code;
    std::memcpy(&code, bytes->data() + i, 8);
    codes.push_back(code);
  }
  return codes;
}

void CopyText(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  if (text) std::strncpy(field, text, size - 1);
}

// What the login verification found out, step by step.
struct LoginVerdict {
  int result = kLoginNoMatch;
  tagUserRecord user{};
  std::string loginlimit;
};

struct TrackingSettings {
  bool present = false;
  int64_t getday = 0, getinterval = 0, showflag = 0, showtrack = 0, saveday = 0;
};

// Looks the account up by id (a name of digits) or by name and checks the
// proof against the stored passwd. False when the statement fails.
bool FindAccount(MysqlConnection& db, const LoginFields& f, const uint8_t key[16], LoginVerdict* verdict,
                 std::string* sql) {
  std::string escaped = db.Escape(f.name);
  *sql = std::string("select name,passwd,id,groupid,tel,authflag,staflag,loginlimit from user where ") +
         (escaped.empty() || AllDigits(escaped) ? "id=" + (escaped.empty() ? "0" : escaped)
                                                : "name='" + escaped + "'");
  if (!db.Query(*sql)) return false;
  MYSQL_RES* rows = mysql_store_result(db.handle());
  if (!rows) return true;
  if (MYSQL_ROW row = mysql_fetch_row(rows)) {
    WriteLog(kLogSql, "KsDbManager::DealCmd,user=%s", f.name.c_str());
    if (ProofMatches(f, row[1] ? row[1] : "", key)) {
      tagUserRecord& user = verdict->user;
      CopyText(user.name, sizeof user.name, row[0]);
      CopyText(user.passwd, sizeof user.passwd, row[1]);
      user.id = row[2] ? std::atoi(row[2]) : 0;
      user.groupid = row[3] ? std::atoi(row[3]) : 0;
      CopyText(user.tel, sizeof user.tel, row[4]);
      user.authflag = uint8_t(row[5] ? std::atoi(row[5]) : 0);
      user.staflag = uint8_t(row[6] ? std::atoi(row[6]) : 0);
      verdict->loginlimit = std::string(row[7] ? row[7] : "").substr(0, 255);
      verdict->result = kLoginOk;
    }
  }
  mysql_free_result(rows);
  return true;
}

// Entry 0 of the device list is the PC; the other entries are further devices.
bool DeviceAllowed(const LoginFields& f, const std::string& loginlimit, const SettingsTextCodec& codec) {
  std::vector<uint64_t> devices = DeviceList(loginlimit, codec);
  if (f.pc_flag == 1) return !devices.empty() && devices[0] == f.machine_code;
  for (size_t i = 1; i < devices.size(); ++i)
    if (devices[i] == f.machine_code) return true;
  return false;
}

// The name/id and device checks, with their run-log lines.
void JudgeAccount(const LoginFields& f, const std::string& id_text, const char* ip, SessionContext& context,
                  LoginVerdict* v) {
  RunLog& log = context.run_log();
  if (v->result == kLoginOk && int64_t(v->user.id) != f.user_id) {
    v->result = kLoginIdMismatch;
    log.Write("[%s] fail to login,error:[id=%s,ip=%s], The user name and ID does not match", f.name.c_str(),
              id_text.c_str(), ip);
  }
  if (v->result == kLoginOk && !DeviceAllowed(f, v->loginlimit, context.Codec())) {
    v->result = kLoginDeviceRefused;
    if (f.pc_flag == 1)
      log.Write("[%s] fail to login,error:[id=%s,ip=%s], ID is not match config(pc)", f.name.c_str(), id_text.c_str(),
                ip);
    else
      log.Write("[%s] fail to login,error[id=%s,ip=%s], ID is not match config", f.name.c_str(), id_text.c_str(), ip);
  }
  if (v->result == kLoginNoMatch)
    log.Write("[%s] fail to login,error[id=%s,ip=%s], The user name and password does not match", f.name.c_str(),
              id_text.c_str(), ip);
}

// False when the statement fails.
bool ReadTracking(MysqlConnection& db, int32_t id, TrackingSettings* t) {
  std::string sql = "select llgetday,llgetinterval,llshowflag,llshowtrack,llsaveday from user_sta_set where id=" +
                    std::to_string(id);
  if (!db.Query(sql)) {
    WriteLog(kLogSql, "KsDbManager::DealCmd,err,strSql=[%s],%s", sql.c_str(), db.Error().c_str());
    return false;
  }
  if (MYSQL_RES* rows = mysql_store_result(db.handle())) {
    if (MYSQL_ROW row = mysql_fetch_row(rows)) {
      t->present = true;
      int64_t* out[] = {&t->getday, &t->getinterval, &t->showflag, &t->showtrack, &t->saveday};
      for (int i = 0; i < 5; ++i) *out[i] = row[i] ? std::atoll(row[i]) : 0;
    }
    mysql_free_result(rows);
  }
  return true;
}

// Another session of this user loses its identity (its connection stays).
// Called with no slot lock held; locks one slot.
void TakeOverPreviousLogin(SessionContext& context, int64_t user_id) {
  auto previous = context.registry().FindUser(user_id);
  if (!previous) return;
  Engine* engine = context.engine();
  if (auto* old = static_cast<Session*>(engine->LockSlotGetConnection(previous->sock))) {
    if (old->SessionSerial() == previous->serial) {
      old->ClearUserIdentity();
      SendReply(old, 1, 0, 704, 0, nullptr, 0, 0);
    }
    engine->UnlockSlot(previous->sock);
  }
  context.registry().RemoveUser(user_id);
}

// Positions older than the kept days go. A user without tracking settings
// keeps its positions: the bound "now - 0 days" would otherwise wipe its
// whole history at every login.
void ApplyRetention(MysqlConnection& db, int32_t id, const TrackingSettings& t, uint32_t now) {
  if (!t.present) return;
  int64_t bound = int64_t(now) - t.saveday * 86400;
  db.Query("delete from user_sta where id=" + std::to_string(id) + " and lltime<" +
           std::to_string(uint32_t(bound < 0 ? 0 : bound)));
}

// The state block a user receives: the anonymous one with its own values.
std::vector<uint8_t> UserServerState(SessionContext& context, const TrackingSettings& t, uint32_t last_report,
                                     const UserDetail* detail) {
  std::vector<uint8_t> state = ClientServerState(context.State());
  int32_t interval = int32_t(t.getinterval);
  int32_t value36 = detail ? detail->Int(kUserDetailValueOffset) : 0;
  int32_t value40 = detail ? detail->Int(kUserDetailSyncOffset) : 0;
  state[2581] = uint8_t(t.getday);
  std::memcpy(&state[2600], &interval, 4);
  std::memcpy(&state[2604], &last_report, 4);
  std::memcpy(&state[3660], &value36, 4);
  std::memcpy(&state[3664], &value40, 4);
  return state;
}

}  // namespace

Session* DbWorker::Login(Session*, DbRequest& r) {
  Unlock(r);
  SessionContext& context = service_->context();
  LoginFields f = ReadFields(r);
  std::string id_text = context.MachineCodeText(f.machine_code & 0x7FFFFFFFFFFFFFFFull);
  const char* ip = r.peer.c_str();

  LoginVerdict verdict;
  std::string sql;
  if (!FindAccount(db_, f, r.key, &verdict, &sql)) {
    WriteLog(kLogSql, "KsDbManager::DealCmd,err,strSql=[%s],%s", sql.c_str(), db_.Error().c_str());
    context.run_log().Write("KsDbManager::DealCmd fail,error: strSql=[%s],%s", sql.c_str(), db_.Error().c_str());
    return Relock(r);
  }
  JudgeAccount(f, id_text, ip, context, &verdict);

  TrackingSettings tracking;
  uint32_t last_report = 0;
  std::optional<UserDetail> detail;
  const int32_t id = verdict.user.id;
  if (verdict.result == kLoginOk) {
    if (!ReadTracking(db_, id, &tracking)) return Relock(r);
    last_report = uint32_t(DoAndGetSqlRowNum(db_, "select max(lltime) from user_sta where id=" + std::to_string(id)));
    TakeOverPreviousLogin(context, f.user_id);
    ApplyRetention(db_, id, tracking, r.now);
    detail = GetUserDetail(id);
    if (detail && detail->MachineCode() != 0 && detail->MachineCode() != f.machine_code) detail.reset();
    context.run_log().Write("[%s] Success to login,Info:[id=%s,ip=%s]", f.name.c_str(), id_text.c_str(), ip);
    service_->NotifyPresence(f.user_id, 1, r.sock);
  }

  Session* session = Relock(r);
  if (!session) return nullptr;
  if (verdict.result == kLoginOk) {
    UserLoginGrant grant;
    grant.my_id = int64_t(id);
    grant.presence_id = f.user_id;
    grant.name = f.name;
    grant.last_stored_time = last_report;
    grant.store_interval = int32_t(tracking.getinterval);
    grant.forward_live = tracking.showflag != 0;
    grant.forwarded_value = int32_t(tracking.showtrack);
    session->TakeUserLogin(grant);
  }
  SendReply(session, 1, 0, 702, verdict.result, &verdict.user, sizeof verdict.user, 0);
  if (verdict.result == kLoginOk) {
    std::vector<uint8_t> state = UserServerState(context, tracking, last_report, detail ? &*detail : nullptr);
    SendReply(session, 1, 0, 714, 0, state.data(), int32_t(state.size()), 0);
  }
  return session;
}
