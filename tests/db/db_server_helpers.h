// What the whole-server database tests share: settings pointing a server at
// the private MariaDB instance, and the database status a console reads.
#pragma once
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "client/km_client.h"
#include "config/settings_codec.h"
#include "protocol/command_codes.h"
#include "protocol/server_state.h"
#include "session_client.h"
#include "test_database.h"

// Settings members pointing a server at `db`.
inline std::string DatabaseSettingsJson(const TestDatabase& db) {
  return "\"UserServiceFlag\": 1, \"MysqlHost\": \"" + db.host + "\", \"MysqlUser\": \"" + db.user +
         "\", \"MysqlPwd\": \"" + SettingsTextCodec().Encode(db.password) + "\"";
}

// Settings members pointing a server at any MariaDB instance.
inline std::string DatabaseSettingsJson(const std::string& host, const std::string& user,
                                        const std::string& password) {
  return DatabaseSettingsJson(TestDatabase{host, user, password});
}

// A user account `id` named `name` with the password "pw" that may log in
// from the machine `device`; a row of that id already there goes first.
inline bool AddUserAccount(MysqlConnection& db, int64_t id, const std::string& name, uint64_t device) {
  const std::string text = std::to_string(id);
  db.Query("delete from user where id=" + text);
  return db.Query(
      "insert into user (id,groupid,name,passwd,tel,secflag,authflag,staflag,ctime,unitcnt,loginlimit) "
      "values (" +
      text + ",0,'" + name + "','pw','',0,0,0,0,0,'" + SettingsTextCodec().Encode(&device, 8) + "')");
}

// Logs `client` in to `port` as user `id` named `name` (password "pw") from
// the PC `device`, trying again until a database thread is connected; true
// once the login succeeded.
inline bool LogInUserWhenDatabaseIsUp(KmClient& client, uint16_t port, const std::string& name, int64_t id,
                                      uint64_t device) {
  for (int waited = 0; waited < 100; ++waited) {
    if (!client.Connect("127.0.0.1", port)) return false;
    LoginRequest request;
    request.name = name;
    request.password = "pw";
    request.prove_digest = false;
    request.machine_code = device;
    request.pc_flag = 1;
    request.user_id = id;
    LoginOutcome outcome = LogIn(client, request);
    if (outcome.replied && outcome.result == 1) return true;
    client.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The database status a console reads in the state block.
inline int32_t DbStatus(KmClient& admin, std::string* text = nullptr) {
  if (!admin.Send(CMD_ADMIN_GET_SETTINGS, 0)) return -999;
  auto reply = admin.ReceiveCmd(CMD_ADMIN_GET_SETTINGS_REPLY);
  if (!reply || reply->body.size() < sizeof(tagServerState)) return -999;
  tagServerState state;
  std::memcpy(&state, reply->body.data(), sizeof state);
  if (text) *text = std::string(state.szDbStatus, strnlen(state.szDbStatus, sizeof state.szDbStatus));
  return state.nDbStatus;
}

inline bool WaitForStatus(KmClient& admin, int32_t wanted, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (DbStatus(admin) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
