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

// The database status a console reads in the state block.
inline int32_t DbStatus(KmClient& admin, std::string* text = nullptr) {
  if (!admin.Send(CMD_ADMIN_GET_SETTINGS, 0)) return -999;
  auto reply = admin.ReceiveCmd(CMD_ADMIN_GET_SETTINGS_REPLY);
  if (!reply || reply->body.size() < 4480) return -999;
  int32_t status;
  std::memcpy(&status, &reply->body[4156], 4);
  if (text) *text = reinterpret_cast<const char*>(&reply->body[4160]);
  return status;
}

inline bool WaitForStatus(KmClient& admin, int32_t wanted, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (DbStatus(admin) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
