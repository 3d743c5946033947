// The map-service, database and login-map settings as the server holds them,
// and their loaders.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "config/login_settings.h"
#include "config/settings_keys.h"

class SettingsStore;

struct MapServiceSettings {
  char login_info[TextSetting("ServiceLoginInfo").field_size()];
  uint8_t login_map_go;
  int32_t login_map_idx;
  int32_t login_map_level;
  double login_map_lat;
  double login_map_lng;
  uint8_t map_service_on;
  char map_path[TextSetting("MapServicePath").field_size()];
  int32_t share_flag;
  int32_t auth_flag;
  uint8_t anonymous_on;  // follows auth_flag on every load
  char anonymous_pwd[TextSetting("MapServiceAnonymousPwd").field_size()];
  uint8_t anonymous_list_only;
  std::vector<MapClientEntry> clients;
  std::string map_select;        // "id option" pairs, parsed by the map table
  uint64_t server_machine_code;  // filled by the caller that can compute it
};

// Reads the login-map and map-service keys in table order. `settings` keeps
// its login-map position unless both numbers of `ServiceLoginMapLatlng`
// parse; the machine list is replaced by a fresh one.
void LoadMapServiceSettings(const SettingsStore& store, MapServiceSettings* settings);

struct DatabaseSettings {
  uint8_t user_service_on;
  uint8_t user_logins_allowed;
  char host[TextSetting("MysqlHost").field_size()];
  char user[TextSetting("MysqlUser").field_size()];
  char password[TextSetting("MysqlPwd").field_size()];  // decoded, cut to the field
};

void LoadDatabaseSettings(const SettingsStore& store, DatabaseSettings* out);
