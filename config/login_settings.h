// The console login settings and the two machine allow lists, with their
// stored text formats and loaders.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings_codec.h"
#include "config/settings_keys.h"

class SettingsStore;

constexpr int kMaxRemoteAllowEntries = 32;
// The map-service machine list has no limit of its own; this bound keeps a
// damaged setting from exhausting memory while leaving room for any real list.
constexpr size_t kMaxMapClientEntries = 100000;

struct AllowListEntry {
  char name[32];
  uint32_t address;  // first octet in the top byte
  uint64_t machine_code;
};

struct MapClientEntry {
  uint64_t machine_code;
  char name[32];
};

struct LoginSettings {
  char admin_pwd[TextSetting("LoginPwd").field_size()];  // password digest
  uint8_t remote_allowed;
  uint8_t allow_list_only;
  AllowListEntry allow_list[kMaxRemoteAllowEntries];
  int32_t allow_count;
  uint16_t listen_port;
  char readonly_pwd[TextSetting("LoginReadonlyPwd").field_size()];  // password digest, empty when disabled
  uint8_t readonly_realtime;
};

// "name|a.b.c.d|machine code" lines. Lines without two '|' are skipped, names
// cut to 31 bytes, entries with neither address nor machine code dropped, and
// lines after the 32nd entry ignored.
std::vector<AllowListEntry> ParseRemoteAllowList(std::string_view text, const SettingsTextCodec& codec);
std::string FormatRemoteAllowList(const std::vector<AllowListEntry>& entries, const SettingsTextCodec& codec);

// "name|machine code" lines; lines whose code decodes to 0 are dropped.
std::vector<MapClientEntry> ParseMapClientList(std::string_view text, const SettingsTextCodec& codec);
std::string FormatMapClientList(const std::vector<MapClientEntry>& entries, const SettingsTextCodec& codec);

// The settings text codec keyed by the `SettingsCodecKey` setting (its
// default phrase when the setting is empty).
SettingsTextCodec CodecFromStore(const SettingsStore& store);

// True when an administrator password is set: the stored digest is neither
// empty nor the digest of the empty text (what `config set LoginPwd ""`
// stores). Without one nobody logs in as administrator.
bool HasAdminPassword(const LoginSettings& settings);

// Clears `out` and fills it from the store (allow list included).
void LoadLoginSettings(const SettingsStore& store, LoginSettings* out);
// Reloads only the allow list (what the server does when the change flag is set).
void LoadAllowList(const SettingsStore& store, LoginSettings* out);
