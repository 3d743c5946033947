// Login verification of a user (command 701 handed over by the session).
#include <cstring>
#include <string>
#include <vector>

#include "db/ks_db_manager.h"
#include "db/sql_runner.h"
#include "db/user_records.h"
#include "foundation/diag_log.h"
#include "foundation/idea_cipher.h"
#include "foundation/login_settings.h"
#include "foundation/md5.h"
#include "foundation/run_log.h"
#include "net/ks_commu.h"
#include "session/ks_connect.h"
#include "session/server_state.h"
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

}  // namespace

KsConnect* KsDbManager::Login(KsConnect* session, DbRequest& r) {
  (void)session;
  Unlock(r);
  SessionContext& context = service_->context();
  RunLog& log = context.run_log();
  LoginFields f = ReadFields(r);
  std::string id_text = context.MachineCodeText(f.machine_code & 0x7FFFFFFFFFFFFFFFull);
  const char* ip = r.peer.c_str();
  int result = kLoginNoMatch;
  tagUserRecord user{};
  std::string loginlimit;

  std::string escaped = db_.Escape(f.name);
  std::string sql = std::string("select name,passwd,id,groupid,tel,authflag,staflag,loginlimit from user where ") +
                    (escaped.empty() || AllDigits(escaped) ? "id=" + (escaped.empty() ? "0" : escaped)
                                                           : "name='" + escaped + "'");
  if (!db_.Query(sql)) {
    WriteLog(kLogSql, "KsDbManager::DealCmd,err,strSql=[%s],%s", sql.c_str(), db_.Error().c_str());
    log.Write("KsDbManager::DealCmd fail,error: strSql=[%s],%s", sql.c_str(), db_.Error().c_str());
    return Relock(r);
  }
  if (MYSQL_RES* rows = mysql_store_result(db_.handle())) {
    if (MYSQL_ROW row = mysql_fetch_row(rows)) {
      WriteLog(kLogSql, "KsDbManager::DealCmd,user=%s", f.name.c_str());
      std::string passwd = row[1] ? row[1] : "";
      if (ProofMatches(f, passwd, r.key)) {
        CopyText(user.name, sizeof user.name, row[0]);
        CopyText(user.passwd, sizeof user.passwd, row[1]);
        user.id = row[2] ? std::atoi(row[2]) : 0;
        user.groupid = row[3] ? std::atoi(row[3]) : 0;
        CopyText(user.tel, sizeof user.tel, row[4]);
        user.authflag = uint8_t(row[5] ? std::atoi(row[5]) : 0);
        user.staflag = uint8_t(row[6] ? std::atoi(row[6]) : 0);
        loginlimit = std::string(row[7] ? row[7] : "").substr(0, 255);
        result = kLoginOk;
      }
    }
    mysql_free_result(rows);
  }
  if (result == kLoginOk && int64_t(user.id) != f.user_id) {
    result = kLoginIdMismatch;
    log.Write("[%s] fail to login,error:[id=%s,ip=%s], The user name and ID does not match", f.name.c_str(),
              id_text.c_str(), ip);
  }
  if (result == kLoginOk) {
    std::vector<uint64_t> devices = DeviceList(loginlimit, context.Codec());
    bool allowed = false;
    if (f.pc_flag == 1) {
      allowed = !devices.empty() && devices[0] == f.machine_code;
    } else {
      for (size_t i = 1; i < devices.size(); ++i) allowed |= devices[i] == f.machine_code;
    }
    if (!allowed) {
      result = kLoginDeviceRefused;
      if (f.pc_flag == 1)
        log.Write("[%s] fail to login,error:[id=%s,ip=%s], ID is not match config(pc)", f.name.c_str(),
                  id_text.c_str(), ip);
      else
        log.Write("[%s] fail to login,error[id=%s,ip=%s], ID is not match config", f.name.c_str(), id_text.c_str(),
                  ip);
    }
  }
  if (result == kLoginNoMatch)
    log.Write("[%s] fail to login,error[id=%s,ip=%s], The user name and password does not match", f.name.c_str(),
              id_text.c_str(), ip);

  // Tracking settings, last report, duplicate login, retention, detail values.
  int64_t getday = 0, getinterval = 0, showflag = 0, showtrack = 0, saveday = 0;
  uint32_t last_report = 0;
  UserDetail detail{};
  bool detail_applies = false;
  if (result == kLoginOk) {
    std::string settings_sql =
        "select llgetday,llgetinterval,llshowflag,llshowtrack,llsaveday from user_sta_set where id=" +
        std::to_string(user.id);
    bool have_settings = false;
    if (!db_.Query(settings_sql)) {
      WriteLog(kLogSql, "KsDbManager::DealCmd,err,strSql=[%s],%s", settings_sql.c_str(), db_.Error().c_str());
      return Relock(r);
    }
    if (MYSQL_RES* rows = mysql_store_result(db_.handle())) {
      if (MYSQL_ROW row = mysql_fetch_row(rows)) {
        have_settings = true;
        int64_t* out[] = {&getday, &getinterval, &showflag, &showtrack, &saveday};
        for (int i = 0; i < 5; ++i) *out[i] = row[i] ? std::atoll(row[i]) : 0;
      }
      mysql_free_result(rows);
    }
    last_report = uint32_t(DoAndGetSqlRowNum(db_, "select max(lltime) from user_sta where id=" + std::to_string(user.id)));

    // Another session of this user loses its identity (the connection stays).
    if (auto previous = context.registry().FindUser(f.user_id)) {
      KsCommu* engine = context.engine();
      auto* old = static_cast<KsConnect*>(engine->LockSlotGetConnection(previous->sock));
      if (old) {
        if (old->SessionSerial() == previous->serial) {
          old->ClearUserIdentity();
          SendReply(old, 1, 0, 704, 0, nullptr, 0, 0);
        }
        engine->UnlockSlot(previous->sock);
      }
      context.registry().RemoveUser(f.user_id);
    }
    // Retention. A user without tracking settings keeps its positions: the
    // bound "now - 0 days" would otherwise wipe its whole history at every login.
    if (have_settings) {
      int64_t bound = int64_t(r.now) - saveday * 86400;
      db_.Query("delete from user_sta where id=" + std::to_string(user.id) +
                " and lltime<" + std::to_string(uint32_t(bound < 0 ? 0 : bound)));
    }
    if (auto stored = GetUserDetail(user.id)) {
      detail = *stored;
      detail_applies = detail.MachineCode() == 0 || detail.MachineCode() == f.machine_code;
    }
    log.Write("[%s] Success to login,Info:[id=%s,ip=%s]", f.name.c_str(), id_text.c_str(), ip);
    service_->NotifyPresence(f.user_id, 1, r.sock);
  }

  KsConnect* again = Relock(r);
  if (!again) return nullptr;
  if (result == kLoginOk) {
    context.registry().AddUser(f.user_id, r.sock, r.serial);
    again->SetPositionRules(last_report, int32_t(getinterval), showflag != 0, int32_t(showtrack));
    again->SetUserIdentity(int64_t(user.id), f.user_id, f.name);
  }
  SendReply(again, 1, 0, 702, result, &user, sizeof user, 0);
  if (result == kLoginOk) {
    std::vector<uint8_t> state = ClientServerState(context.State());
    state[2581] = uint8_t(getday);
    int32_t interval = int32_t(getinterval), value36 = detail_applies ? detail.Int(kUserDetailValueOffset) : 0,
            value40 = detail_applies ? detail.Int(kUserDetailSyncOffset) : 0;
    std::memcpy(&state[2600], &interval, 4);
    std::memcpy(&state[2604], &last_report, 4);
    std::memcpy(&state[3660], &value36, 4);
    std::memcpy(&state[3664], &value40, 4);
    SendReply(again, 1, 0, 714, 0, state.data(), int32_t(state.size()), 0);
  }
  return again;
}
