// The table of every settings key: its type, default, in-memory field size
// and the form in which the operator's value is stored.
//
// The table is the one place where a key's name, default and field size are
// written. Code names a key through IntSetting or TextSetting, which look the
// name up while compiling: a name missing from the table, or a key of the
// other type, does not compile. The readers and writers in
// config/setting_values.h take the default and the field size from the row.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

enum class SettingType { kInt, kText };

enum class StoredForm {
  kPlain,
  kPasswordDigest,          // 16 hex digits of the password digest
  kOptionalPasswordDigest,  // as above, but an empty password stays empty
  kSettingsCodec,           // the settings text codec of the plain text
  kRemoteAllowList,         // "name|a.b.c.d|machine code" lines
  kMachineList,             // "name|machine code" lines
};

struct SettingKey {
  const char* name;
  SettingType type;
  // For integers: the value read when the stored one is absent or unreadable.
  int32_t int_default;
  // For texts: the size of the in-memory field including its NUL (the plain
  // value must fit in field_size - 1 bytes); 0 when the text has no field.
  size_t field_size;
  StoredForm form;
  const char* meaning;
  // For texts: the value read when the stored one is absent or empty.
  const char* text_default = "";
};

namespace setting_rows {
using T = SettingType;
using F = StoredForm;

// One row per key, in the order `config list` shows them; a text default,
// when there is one, comes last.
// clang-format off
inline constexpr SettingKey kAll[] = {
    {"RemoteAllow", T::kInt, 0, 0, F::kPlain, "management console may log in from other machines"},
    {"AllowListOnly", T::kInt, 0, 0, F::kPlain, "only machines of RemoteAllowList may log in to the console"},
    {"ListenPort", T::kInt, 1616, 0, F::kPlain, "TCP port for clients and console (0 means the default)"},
    {"ListenAddress", T::kText, 0, 0, F::kPlain, "IPv4 address the client port listens on (empty or 0.0.0.0: every address)"},
    {"LoginPwd", T::kText, 0, 100, F::kPasswordDigest, "administrator password digest"},
    {"LoginReadonlyPwd", T::kText, 0, 100, F::kOptionalPasswordDigest, "read-only administrator password digest"},
    {"AllowRealtimeCommand", T::kInt, 0, 0, F::kPlain, "read-only administrator may send real-time commands"},
    {"AdminPasswordFile", T::kText, 0, 0, F::kPlain, "file for the password made at a start without LoginPwd (empty: the state folder's admin-password)"},
    {"RemoteAllowList", T::kText, 0, 0, F::kRemoteAllowList, "console allow list"},
    {"RemoteAllowListChange", T::kInt, 0, 0, F::kPlain, "the allow list changed while the server runs"},
    {"ServiceRunMode", T::kInt, 0, 0, F::kPlain, "0 background service mode, 1 application mode"},
    {"Version", T::kInt, 0, 0, F::kPlain, "version of the installed service"},
    {"RunError", T::kInt, 0, 0, F::kPlain, "result of the last start (-100 port in use, 0 started)"},
    {"RunErrorText", T::kText, 0, 0, F::kPlain, "why the last start failed (empty: it did not)"},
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
    {"SettingsCodecKey", T::kText, 0, 0, F::kPlain, "key phrase of the settings text codec", "8kfu2t6w-51qrzx4hpdymcvaon"},
    {"EncMacKey", T::kText, 0, 0, F::kPlain, "key text of the remembered network adapter record", "qelmarb472zoptv"},
    {"MapTileKey", T::kText, 0, 0, F::kPlain, "key text of the tile-store page transform", "qelmarb472zoptv"},
    // -1: a sixteenth of the memory the process may use, 16 MB to 4 GB
    // (mapdata/machine_share.h): on a map server the tiles are what memory
    // is for, and a Zipf-like request law over a store larger than the
    // cache still gets most requests served from it.
    {"MapTileCacheMB", T::kInt, -1, 0, F::kPlain, "plain tile cache in MB (-1: sized from the machine's memory, 0: off)"},
    // SQLite's page cache of each open store per reader; about SQLite's own
    // default, enough for the interior pages of a large store.
    {"MapStorePageCacheKB", T::kInt, 2048, 0, F::kPlain, "SQLite page cache of each open tile store in KiB"},
    {"MapTileReaders", T::kInt, 0, 0, F::kPlain, "tile reader threads (0: one per core, at least two)"},
    {"NetWorkers", T::kInt, 0, 0, F::kPlain, "network engine workers (0: one per core)"},
    {"MaxConnections", T::kInt, 0, 0, F::kPlain, "connections in all (0: the descriptor limit less 64)"},
    {"MaxConnectionsPerAddress", T::kInt, 2048, 0, F::kPlain, "connections from one IPv4 address"},
    {"LoginIdleSeconds", T::kInt, 30, 0, F::kPlain, "a connection not logged in is closed after this idle time"},
    {"MetricsPort", T::kInt, 0, 0, F::kPlain, "port of the /metrics page on 127.0.0.1 (0: no page)"},
    {"AttaTmpPath", T::kText, 0, 0, F::kPlain, "attachment upload folder (empty: the state folder's atta_tmp)"},
    // Cluster mode: several nodes behind HAProxy on one Galera cluster, with
    // Redis for who is online where and the pushes between nodes. Off (a
    // single server) while ClusterNodeId is 0.
    {"ClusterNodeId", T::kInt, 0, 0, F::kPlain, "this node's number in a cluster (0: no cluster, a single server)"},
    {"RedisAddress", T::kText, 0, 0, F::kPlain, "Redis of the cluster as host:port (needed when ClusterNodeId is set)"},
    {"ClusterPresenceTtlSeconds", T::kInt, 15, 0, F::kPlain, "how long a node's online entries outlive it in Redis"},
    {"ProxyProtocolFrom", T::kText, 0, 0, F::kPlain, "IPv4 addresses (comma-separated) whose connections start with a PROXY protocol v2 header"},
};
// clang-format on

// Called only when a name is not in the table; being neither constexpr nor
// defined, it turns a misspelt key into a compile error that names it.
void UnknownOrMistypedSettingKey();

consteval const SettingKey* Find(std::string_view name, SettingType type) {
  for (const SettingKey& key : kAll)
    if (name == key.name) {
      if (key.type != type) UnknownOrMistypedSettingKey();
      return &key;
    }
  UnknownOrMistypedSettingKey();
  return nullptr;
}
}  // namespace setting_rows

// An integer key named in code, checked against the table while compiling.
class IntSetting {
 public:
  consteval IntSetting(const char* name) : key_(setting_rows::Find(name, SettingType::kInt)) {}
  constexpr const SettingKey& key() const { return *key_; }
  constexpr const char* name() const { return key_->name; }
  constexpr int32_t fallback() const { return key_->int_default; }

 private:
  const SettingKey* key_;
};

// A text key named in code, checked against the table while compiling.
class TextSetting {
 public:
  consteval TextSetting(const char* name) : key_(setting_rows::Find(name, SettingType::kText)) {}
  constexpr const SettingKey& key() const { return *key_; }
  constexpr const char* name() const { return key_->name; }
  constexpr const char* fallback() const { return key_->text_default; }
  constexpr size_t field_size() const { return key_->field_size; }

 private:
  const SettingKey* key_;
};

// All keys of the machine-wide store, in table order.
const SettingKey* SettingKeys(size_t* count);
// The row for a name that arrives at run time (the operator's command line);
// null when there is none.
const SettingKey* FindSettingKey(std::string_view name);
