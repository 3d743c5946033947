#include "config/settings_keys.h"

#include <iterator>

namespace {

using T = SettingType;
using F = StoredForm;

const SettingKey kKeys[] = {
    {"RemoteAllow", T::kInt, 0, 0, F::kPlain, "management console may log in from other machines"},
    {"AllowListOnly", T::kInt, 0, 0, F::kPlain, "only machines of RemoteAllowList may log in to the console"},
    {"ListenPort", T::kInt, 1616, 0, F::kPlain, "TCP port for clients and console (0 means 1616)"},
    {"LoginPwd", T::kText, 0, 100, F::kPasswordDigest, "administrator password digest"},
    {"LoginReadonlyPwd", T::kText, 0, 100, F::kOptionalPasswordDigest, "read-only administrator password digest"},
    {"AllowRealtimeCommand", T::kInt, 0, 0, F::kPlain, "read-only administrator may send real-time commands"},
    {"RemoteAllowList", T::kText, 0, 0, F::kRemoteAllowList, "console allow list"},
    {"RemoteAllowListChange", T::kInt, 0, 0, F::kPlain, "the allow list changed while the server runs"},
    {"ServiceRunMode", T::kInt, 0, 0, F::kPlain, "0 background service mode, 1 application mode"},
    {"Version", T::kInt, 0, 0, F::kPlain, "version of the installed service"},
    {"RunError", T::kInt, 0, 0, F::kPlain, "result of the last start (-100 port in use, 0 started)"},
    {"LogPath", T::kText, 0, 256, F::kPlain, "run-log file (empty: the default path)"},
    {"LogMaxSize", T::kInt, 0, 0, F::kPlain, "run-log size limit in MB (0 means 100)"},
    {"ServiceLoginInfo", T::kText, 0, 1024, F::kPlain, "login information text kept for clients"},
    {"ServiceLoginMapGo", T::kInt, 0, 0, F::kPlain, "login map setting: go to the login map view"},
    {"ServiceLoginMapIdx", T::kInt, 0, 0, F::kPlain, "login map setting: map index"},
    {"ServiceLoginMapLevel", T::kInt, 0, 0, F::kPlain, "login map setting: zoom level"},
    {"ServiceLoginMapLatlng", T::kText, 0, 0, F::kPlain, "login map setting: \"latitude,longitude\""},
    {"MapServiceFlag", T::kInt, 0, 0, F::kPlain, "map tile service switched on"},
    {"MapServicePath", T::kText, 0, 256, F::kPlain, "map-data directory"},
    {"MapServiceShareFlag", T::kInt, 0, 0, F::kPlain, "map sharing option"},
    {"MapServiceAuthFlag", T::kInt, 0, 0, F::kPlain, "below 2: anonymous logins on; 2 or more: off"},
    {"MapServiceAnonymousPwd", T::kText, 0, 20, F::kPlain, "password anonymous logins must give"},
    {"MapServiceAnonymousAllowListOnly", T::kInt, 0, 0, F::kPlain, "anonymous logins only from listed machines"},
    {"MapServiceAllowMacList", T::kText, 0, 0, F::kMachineList, "map-service machine list"},
    {"MapServiceMapSelect", T::kText, 0, 0, F::kPlain, "selected map sources (\"id option\" pairs)"},
    {"UserServiceFlag", T::kInt, 0, 0, F::kPlain, "user service with the MySQL database switched on"},
    {"MysqlHost", T::kText, 0, 64, F::kPlain, "MySQL server host"},
    {"MysqlUser", T::kText, 0, 32, F::kPlain, "MySQL user"},
    {"MysqlPwd", T::kText, 0, 32, F::kSettingsCodec, "MySQL password (stored in the settings text codec)"},
    {"SettingsCodecKey", T::kText, 0, 0, F::kPlain, "key phrase of the settings text codec"},
    {"EncMacKey", T::kText, 0, 0, F::kPlain, "key text of the remembered network adapter record"},
    {"MapTileKey", T::kText, 0, 0, F::kPlain, "key text of the tile-store page transform (empty: built-in)"},
    {"NetWorkers", T::kInt, 0, 0, F::kPlain, "command worker threads (0: one per core)"},
    {"MaxConnections", T::kInt, 0, 0, F::kPlain, "connections in all (0: the descriptor limit less 64)"},
    {"MaxConnectionsPerAddress", T::kInt, 2048, 0, F::kPlain, "connections from one IPv4 address"},
    {"LoginIdleSeconds", T::kInt, 30, 0, F::kPlain, "a connection not logged in is closed after this idle time"},
};

}  // namespace

const SettingKey* SettingKeys(size_t* count) {
  *count = std::size(kKeys);
  return kKeys;
}

const SettingKey* FindSettingKey(std::string_view name) {
  for (const SettingKey& key : kKeys)
    if (name == key.name) return &key;
  return nullptr;
}
