// Login verification of a user (command 701 handed over by the session).
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handlers.h"
#include "db/device_list.h"
#include "db/sql_runner.h"
#include "db/user_details.h"
#include "foundation/diag_log.h"
#include "protocol/command_codes.h"
#include "protocol/login_record.h"
#include "protocol/login_results.h"
#include "protocol/server_state.h"
#include "protocol/user_records.h"

namespace {

bool AllDigits(const std::string& text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

void CopyText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::strncpy(field, text.c_str(), size - 1);
}

// Who is logging in, as the record and the session tell it.
struct LoginAttempt {
  tagLogin record;
  std::string name;
  std::string id_text;  // the machine code as log lines show it
  const char* ip;
};

// What the login verification found out, step by step.
struct LoginVerdict {
  int result = kLoginResultNoMatch;
  tagUserRecord user{};
  std::string loginlimit;
};

struct TrackingSettings {
  bool present = false;
  int64_t getday = 0, getinterval = 0, showflag = 0, showtrack = 0, saveday = 0;
};

// Looks the account up by id (a name of digits) or by name and checks the
// proof against the stored passwd. False when the statement fails.
bool FindAccount(MysqlConnection& db, const LoginAttempt& a, const uint8_t key[16], LoginVerdict* verdict,
                 std::string* sql) {
  std::string escaped = db.Escape(a.name);
  *sql = std::string("select name,passwd,id,groupid,tel,authflag,staflag,loginlimit from user where ") +
         (escaped.empty() || AllDigits(escaped) ? "id=" + (escaped.empty() ? "0" : escaped)
                                                : "name='" + escaped + "'");
  SqlRows rows(db, *sql);
  if (!rows) return false;
  for (const SqlRow& row : rows) {
    WriteLog(kLogSql, "KsDbManager::DealCmd,user=%s", a.name.c_str());
    if (!ProofMatches(a.record, a.name, row.Str(1), key)) break;
    tagUserRecord& user = verdict->user;
    CopyText(user.name, sizeof user.name, row.Str(0));
    CopyText(user.passwd, sizeof user.passwd, row.Str(1));
    user.id = row.Int(2);
    user.groupid = row.Int(3);
    CopyText(user.tel, sizeof user.tel, row.Str(4));
    user.authflag = uint8_t(row.Int(5));
    user.staflag = uint8_t(row.Int(6));
    verdict->loginlimit = row.Str(7, 255);
    verdict->result = kLoginResultUserOk;
    break;
  }
  return true;
}

// Entry 0 of the device list is the PC; the other entries are further devices.
bool DeviceAllowed(const tagLogin& record, const std::string& loginlimit, const SettingsTextCodec& codec) {
  std::vector<uint64_t> devices = LoginDeviceCodes(loginlimit, codec);
  if (record.nPcFlag == 1) return !devices.empty() && devices[0] == record.nMachineCode;
  for (size_t i = 1; i < devices.size(); ++i)
    if (devices[i] == record.nMachineCode) return true;
  return false;
}

// The name/id and device checks, with their run-log lines.
void JudgeAccount(const LoginAttempt& a, DbEffects& effects, LoginVerdict* v) {
  const char* name = a.name.c_str();
  const char* id = a.id_text.c_str();
  if (v->result == kLoginResultUserOk && int64_t(v->user.id) != a.record.nUserId) {
    v->result = kLoginResultIdMismatch;
    effects.RunLog("[%s] fail to login,error:[id=%s,ip=%s], The user name and ID does not match", name, id,
                   a.ip);
  }
  if (v->result == kLoginResultUserOk && !DeviceAllowed(a.record, v->loginlimit, effects.Codec())) {
    v->result = kLoginResultDeviceRefused;
    if (a.record.nPcFlag == 1)
      effects.RunLog("[%s] fail to login,error:[id=%s,ip=%s], ID is not match config(pc)", name, id, a.ip);
    else
      effects.RunLog("[%s] fail to login,error[id=%s,ip=%s], ID is not match config", name, id, a.ip);
  }
  if (v->result == kLoginResultNoMatch)
    effects.RunLog("[%s] fail to login,error[id=%s,ip=%s], The user name and password does not match", name,
                   id, a.ip);
}

// False when the statement fails.
bool ReadTracking(MysqlConnection& db, int32_t id, TrackingSettings* t) {
  std::string sql =
      "select llgetday,llgetinterval,llshowflag,llshowtrack,llsaveday from user_sta_set where id=" +
      std::to_string(id);
  SqlRows rows(db, sql);
  if (!rows) {
    WriteLog(kLogSql, "KsDbManager::DealCmd,err,strSql=[%s],%s", sql.c_str(), db.Error().c_str());
    return false;
  }
  for (const SqlRow& row : rows) {
    t->present = true;
    int64_t* out[] = {&t->getday, &t->getinterval, &t->showflag, &t->showtrack, &t->saveday};
    for (unsigned i = 0; i < 5; ++i) *out[i] = row.Int64(i);
    break;
  }
  return true;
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
std::vector<uint8_t> UserServerState(std::vector<uint8_t> state, const TrackingSettings& t,
                                     uint32_t last_report, const UserDetail* detail) {
  state.resize(kClientStateSize);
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

DbReply HandleUserLogin(const DbRequest& r, MysqlConnection& db, DbEffects& effects) {
  LoginAttempt a{ReadLogin(r.data(), size_t(r.length())), "", "", r.peer.c_str()};
  a.name = LoginName(a.record);
  a.id_text = effects.MachineCodeText(a.record.nMachineCode & 0x7FFFFFFFFFFFFFFFull);

  DbReply reply;
  LoginVerdict verdict;
  std::string sql;
  if (!FindAccount(db, a, r.key, &verdict, &sql)) {
    WriteLog(kLogSql, "KsDbManager::DealCmd,err,strSql=[%s],%s", sql.c_str(), db.Error().c_str());
    effects.RunLog("KsDbManager::DealCmd fail,error: strSql=[%s],%s", sql.c_str(), db.Error().c_str());
    return reply;
  }
  JudgeAccount(a, effects, &verdict);
  if (verdict.result != kLoginResultUserOk) {
    reply.Add(CMD_LOGIN_REPLY, kFlagEnciphered, verdict.result, &verdict.user, sizeof verdict.user);
    return reply;
  }

  const int32_t id = verdict.user.id;
  TrackingSettings tracking;
  if (!ReadTracking(db, id, &tracking)) return reply;
  uint32_t last_report =
      uint32_t(DoAndGetSqlRowNum(db, "select max(lltime) from user_sta where id=" + std::to_string(id)));
  ApplyRetention(db, id, tracking, r.now);
  std::optional<UserDetail> detail = LoadUserDetail(db, id);
  if (detail && detail->MachineCode() != 0 && detail->MachineCode() != a.record.nMachineCode) detail.reset();
  effects.RunLog("[%s] Success to login,Info:[id=%s,ip=%s]", a.name.c_str(), a.id_text.c_str(), a.ip);

  // The take-over of an older login of this user and the online notice
  // happen when the session takes the grant (Session::TakeUserLogin), in one
  // step with its entry in the logged-in user map: two logins verified at
  // once on the two database threads then cannot both keep the user.
  UserLoginGrant grant;
  grant.my_id = int64_t(id);
  grant.presence_id = a.record.nUserId;
  grant.name = a.name;
  grant.last_stored_time = last_report;
  grant.store_interval = int32_t(tracking.getinterval);
  grant.forward_live = tracking.showflag != 0;
  grant.forwarded_value = int32_t(tracking.showtrack);
  reply.login = grant;
  reply.Add(CMD_LOGIN_REPLY, kFlagEnciphered, verdict.result, &verdict.user, sizeof verdict.user);
  std::vector<uint8_t> state =
      UserServerState(effects.ClientState(), tracking, last_report, detail ? &*detail : nullptr);
  reply.Add(CMD_SERVER_STATE, kFlagEnciphered, 0, state.data(), state.size());
  return reply;
}
