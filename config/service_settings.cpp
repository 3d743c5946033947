#include "config/service_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/setting_values.h"

void LoadMapServiceSettings(const SettingsStore& store, MapServiceSettings* s) {
  ReadTextField(store, "ServiceLoginInfo", s->login_info);
  s->login_map_go = uint8_t(ReadInt(store, "ServiceLoginMapGo"));
  s->login_map_idx = ReadInt(store, "ServiceLoginMapIdx");
  s->login_map_level = ReadInt(store, "ServiceLoginMapLevel");
  double lat, lng;
  if (sscanf(ReadText(store, "ServiceLoginMapLatlng").c_str(), "%lf,%lf", &lat, &lng) == 2) {
    s->login_map_lat = lat;
    s->login_map_lng = lng;
  }
  s->map_service_on = ReadInt(store, "MapServiceFlag") ? 1 : 0;
  ReadTextField(store, "MapServicePath", s->map_path);
  s->share_flag = ReadInt(store, "MapServiceShareFlag");
  s->auth_flag = ReadInt(store, "MapServiceAuthFlag");
  // Anonymous access follows the flag on every load, so that an administrator
  // who raises it to 2 closes anonymous logins without a restart.
  s->anonymous_on = s->auth_flag < 2 ? 1 : 0;
  ReadTextField(store, "MapServiceAnonymousPwd", s->anonymous_pwd);
  s->anonymous_list_only = uint8_t(ReadInt(store, "MapServiceAnonymousAllowListOnly"));
  s->clients = ParseMapClientList(ReadText(store, "MapServiceAllowMacList"), CodecFromStore(store));
  s->map_select = ReadText(store, "MapServiceMapSelect");
}

void LoadDatabaseSettings(const SettingsStore& store, DatabaseSettings* out) {
  std::memset(out, 0, sizeof *out);
  out->user_service_on = ReadInt(store, "UserServiceFlag") ? 1 : 0;
  out->user_logins_allowed = out->user_service_on;
  ReadTextField(store, "MysqlHost", out->host);
  ReadTextField(store, "MysqlUser", out->user);
  std::optional<std::vector<uint8_t>> password = CodecFromStore(store).Decode(ReadText(store, "MysqlPwd"));
  if (password) {
    // The decoded bytes are a password, not a display text: keep as many
    // bytes as the field holds, as they are.
    size_t n = std::min(password->size(), sizeof out->password - 1);
    n = std::min(n, size_t(std::find(password->begin(), password->end(), 0) - password->begin()));
    if (n > 0) std::memcpy(out->password, password->data(), n);  // an empty vector's data() may be null
  }
}
