/*
 * Validates settings values against per-key rules: integer keys against a table of bounds, and
 * text keys by kind (absolute paths, a MySQL or Redis host with an optional port, an IPv4
 * listening address, a comma-separated proxy list, a latitude,longitude pair). Keys are matched by
 * the identity of their row in the key table. CheckStoredSettings walks every row, skips internal
 * keys and keys absent from the store, runs the matching check on each stored value, and then adds
 * the rules that join two keys.
 */
#include "config/setting_checks.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace {

// One bounded integer key. A key with no row here accepts any value, because CheckIntValue finds
// no match and returns empty.
struct IntRange {
  IntSetting key;
  int32_t low, high;
  const char* meaning_of_zero;  // shown when 0 means something of its own
};

// Flags are 0 or 1; numbers are bounded by what the server can use (the
// loaders would otherwise fall back to the default without a word). The
// console's own numbers (login map index and level, the map sharing and
// anonymous-login options) take any value the console sends, as their
// readers do: a start must not fail on what a console wrote.
// clang-format off
constexpr IntRange kIntRanges[] = {
    {"RemoteAllow", 0, 1, nullptr},
    {"AllowListOnly", 0, 1, nullptr},
    {"ListenPort", 0, 65535, "0 means 1616"},
    {"AllowRealtimeCommand", 0, 1, nullptr},
    {"ServiceRunMode", 0, 1, nullptr},
    {"LogMaxSize", 0, 2047, "0 means 100"},
    {"ServiceLoginMapGo", 0, 1, nullptr},
    {"MapServiceFlag", 0, 1, nullptr},
    {"MapServiceAnonymousAllowListOnly", 0, 1, nullptr},
    {"UserServiceFlag", 0, 1, nullptr},
    {"MapTileCacheMB", -1, 1 << 16, "0 means no cache, -1 a size from the machine's memory"},
    {"MapStorePageCacheKB", 64, 1 << 20, nullptr},
    {"MapTileReaders", 0, 64, "0 means one per core"},
    {"NetWorkers", 0, 256, "0 means one per core"},
    {"MaxConnections", 0, 65534, "0 means the descriptor limit less 64"},
    {"MaxConnectionsPerAddress", 1, 65534, nullptr},
    {"LoginIdleSeconds", 1, 200, nullptr},
    {"MetricsPort", 0, 65535, "0 means no page"},
    {"ClusterNodeId", 0, 1023, "0 means no cluster"},
    {"ClusterPresenceTtlSeconds", 3, 300, nullptr},
};

// Keys whose non-empty value must start with '/'.
constexpr TextSetting kPathKeys[] = {"LogPath", "MapServicePath", "AttaTmpPath", "AdminPasswordFile"};
// Program-owned keys, which IsInternalSetting reports and CheckStoredSettings never examines.
constexpr IntSetting kInternalKeys[] = {"Version", "RunError", "RemoteAllowListChange"};
constexpr TextSetting kInternalTextKeys[] = {"RunErrorText"};
// clang-format on

bool Is(const SettingKey& key, const SettingKey& other) {
  // Both references point into the single setting_rows::kAll table (through IntSetting,
  // TextSetting or SettingKeys), so comparing addresses identifies the row without comparing
  // strings.
  return &key == &other;
}

// A DNS name: labels of letters, digits and hyphens, not starting or ending
// with a hyphen, at most 63 bytes each and 253 in all.
bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // A name ending in a dot leaves start at name.size(), whose label is empty and rejected; "a..b"
  // fails on its empty middle label.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// inet_pton with AF_INET accepts only four dotted decimal parts, so other text falls through to
// the host-name check.
bool IsIpv4(const std::string& text) {
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// "host" or "host:port", the forms the database side connects to.
std::string CheckMysqlHost(const std::string& value) {
  std::string host = value;
  // The last colon splits off the port, so "db.local:3306" checks host "db.local" and port 3306; a
  // value without a colon is all host.
  const size_t colon = value.rfind(':');
  if (colon != std::string::npos) {
    host = value.substr(0, colon);
    const std::string port = value.substr(colon + 1);
    char* end = nullptr;
    const long number = port.empty() ? 0 : strtol(port.c_str(), &end, 10);
    // An empty port, trailing characters such as "3306x", or a number outside 1 to 65535 is
    // refused; end is read only when strtol ran.
    if (port.empty() || *end || number < 1 || number > 65535)
      return "port \"" + port + "\" is not 1 to 65535";
  }
  if (!IsIpv4(host) && !IsHostName(host)) return "\"" + host + "\" is not a host name or IPv4 address";
  return {};
}

// "a.b.c.d,a.b.c.d,...": the proxies a PROXY header is taken from.
std::string CheckAddressList(const std::string& value) {
  // Each comma-separated item must be a whole IPv4 address; an empty item, such as one after a
  // trailing comma, fails inet_pton.
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    const std::string item =
        value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!IsIpv4(item)) return "\"" + item + "\" is not an IPv4 address (a.b.c.d, comma-separated)";
    if (comma == std::string::npos) return {};
    start = comma + 1;
  }
}

std::string CheckLatLng(const std::string& value) {
  double lat = 0, lng = 0;
  char tail = 0;
  // The %c catches any text after the second number: "31.2,121.5" converts 2 items and passes,
  // while "31.2,121.5x" converts 3 and fails, as does a missing longitude.
  if (sscanf(value.c_str(), "%lf,%lf%c", &lat, &lng, &tail) != 2) return "takes \"latitude,longitude\"";
  return {};
}

}  // namespace

bool IsInternalSetting(const SettingKey& key) {
  for (IntSetting internal : kInternalKeys)
    if (Is(key, internal.key())) return true;
  for (TextSetting internal : kInternalTextKeys)
    if (Is(key, internal.key())) return true;
  return false;
}

std::string CheckIntValue(const SettingKey& key, int32_t value) {
  for (const IntRange& range : kIntRanges) {
    if (!Is(key, range.key.key())) continue;
    if (value >= range.low && value <= range.high) return {};
    // Two-value ranges read "X or Y": RemoteAllow 5 gives "RemoteAllow: 5 is out of range (0 or
    // 1)", and ListenPort 70000 gives "ListenPort: 70000 is out of range (0 to 65535; 0 means
    // 1616)".
    std::string why = std::string(key.name) + ": " + std::to_string(value) + " is out of range (" +
                      std::to_string(range.low) + (range.high == range.low + 1 ? " or " : " to ") +
                      std::to_string(range.high);
    if (range.meaning_of_zero) why += std::string("; ") + range.meaning_of_zero;
    return why + ")";
  }
  return {};
}

std::string CheckTextValue(const SettingKey& key, const std::string& value) {
  // An empty text passes every rule, which keeps an empty ListenAddress, LogPath or AttaTmpPath
  // allowed.
  if (value.empty()) return {};
  for (TextSetting path : kPathKeys)
    if (Is(key, path.key()) && value[0] != '/')
      return std::string(key.name) + ": \"" + value + "\" is not an absolute path";
  if (Is(key, TextSetting("MysqlHost").key())) {
    std::string why = CheckMysqlHost(value);
    if (!why.empty()) return std::string(key.name) + ": " + why;
  }
  if (Is(key, TextSetting("ListenAddress").key()) && !IsIpv4(value))
    return std::string(key.name) + ": \"" + value +
           "\" is not an IPv4 address (a.b.c.d; empty for every address)";
  // RedisAddress takes the same host or host:port form as MysqlHost.
  if (Is(key, TextSetting("RedisAddress").key())) {
    std::string why = CheckMysqlHost(value);
    if (!why.empty()) return std::string(key.name) + ": " + why;
  }
  if (Is(key, TextSetting("ProxyProtocolFrom").key())) {
    std::string why = CheckAddressList(value);
    if (!why.empty()) return std::string(key.name) + ": " + why;
  }
  if (Is(key, TextSetting("ServiceLoginMapLatlng").key())) {
    std::string why = CheckLatLng(value);
    if (!why.empty()) return std::string(key.name) + ": " + why;
  }
  return {};
}

std::vector<std::string> CheckStoredSettings(const SettingsStore& store) {
  std::vector<std::string> problems;
  std::string why;
  // An unreadable store yields this single problem, and no key is checked.
  if (!store.Readable(&why)) return {"settings: cannot read " + store.path() + ": " + why};
  size_t count;
  const SettingKey* keys = SettingKeys(&count);
  for (size_t i = 0; i < count; ++i) {
    const SettingKey& key = keys[i];
    // Keys missing from the store are not checked; only stored values can be problems.
    if (IsInternalSetting(key) || !store.Has(key.name)) continue;
    std::string problem = key.type == SettingType::kInt
                              ? CheckIntValue(key, store.GetInt(key.name, key.int_default))
                              : CheckTextValue(key, store.GetString(key.name));
    if (!problem.empty()) problems.push_back(problem);
  }
  // The cross-key rules read the stored values directly: the map service flag exactly 1 with an
  // empty path, or a positive cluster node id with no Redis address.
  if (store.GetInt("MapServiceFlag", 0) == 1 && store.GetString("MapServicePath").empty())
    problems.push_back("MapServicePath: map service on but no map path");
  if (store.GetInt("ClusterNodeId", 0) > 0 && store.GetString("RedisAddress").empty())
    problems.push_back("RedisAddress: a cluster node (ClusterNodeId set) needs the cluster's Redis");
  return problems;
}
