#include "config/service_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/settings_store.h"
#include "foundation/text_convert.h"

void LoadMapServiceSettings(const SettingsStore& store, MapServiceSettings* s) {
  CopyUtf8ToField(store.GetString("ServiceLoginInfo"), s->login_info, sizeof s->login_info);
  s->login_map_go = uint8_t(store.GetInt("ServiceLoginMapGo", 0));
  s->login_map_idx = store.GetInt("ServiceLoginMapIdx", 0);
  s->login_map_level = store.GetInt("ServiceLoginMapLevel", 0);
  double lat, lng;
  if (sscanf(store.GetString("ServiceLoginMapLatlng").c_str(), "%lf,%lf", &lat, &lng) == 2) {
    s->login_map_lat = lat;
    s->login_map_lng = lng;
  }
  s->map_service_on = store.GetInt("MapServiceFlag", 0) ? 1 : 0;
  CopyUtf8ToField(store.GetString("MapServicePath"), s->map_path, sizeof s->map_path);
  s->share_flag = store.GetInt("MapServiceShareFlag", 0);
  s->auth_flag = store.GetInt("MapServiceAuthFlag", 0);
  // Anonymous access follows the flag on every load, so that an administrator
  // who raises it to 2 closes anonymous logins without a restart.
  s->anonymous_on = s->auth_flag < 2 ? 1 : 0;
  CopyUtf8ToField(store.GetString("MapServiceAnonymousPwd"), s->anonymous_pwd, sizeof s->anonymous_pwd);
  s->anonymous_list_only = uint8_t(store.GetInt("MapServiceAnonymousAllowListOnly", 0));
  s->clients = ParseMapClientList(store.GetString("MapServiceAllowMacList"), CodecFromStore(store));
  s->map_select = store.GetString("MapServiceMapSelect");
}

void LoadDatabaseSettings(const SettingsStore& store, DatabaseSettings* out) {
  std::memset(out, 0, sizeof *out);
  out->user_service_on = store.GetInt("UserServiceFlag", 0) ? 1 : 0;
  out->user_logins_allowed = out->user_service_on;
  CopyUtf8ToField(store.GetString("MysqlHost"), out->host, sizeof out->host);
  CopyUtf8ToField(store.GetString("MysqlUser"), out->user, sizeof out->user);
  std::optional<std::vector<uint8_t>> password = CodecFromStore(store).Decode(store.GetString("MysqlPwd"));
  if (password) {
    // The decoded bytes are a password, not a display text: keep the first
    // 31 bytes as they are.
    size_t n = std::min(password->size(), sizeof out->password - 1);
    n = std::min(n, size_t(std::find(password->begin(), password->end(), 0) - password->begin()));
    std::memcpy(out->password, password->data(), n);
  }
}
