/*
 * Reads the login settings into a LoginSettings struct and converts two machine lists between text
 * and fixed-size entries. Each list line splits its fields at '|'. Machine codes go to numbers and
 * back through a SettingsTextCodec built from the SettingsCodecKey setting. LoadLoginSettings
 * zeroes the struct, fills the flags, port and passwords, then loads the allow list.
 */
#include "config/login_settings.h"

#include <cstdio>
#include <cstring>

#include "config/setting_values.h"
#include "foundation/ipv4.h"
#include "foundation/text_convert.h"

namespace {

// Calls `line` for every line of `text` (split at line feeds).
template <typename Fn>
void ForEachLine(std::string_view text, Fn line) {
  // Splits at '\n' only, so a CRLF line keeps its '\r' in its last field; a trailing line feed
  // yields no extra empty line.
  while (!text.empty()) {
    size_t end = text.find('\n');
    line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

uint32_t ParseDottedQuad(std::string_view field) {
  std::string text(field);
  int part[4] = {0, 0, 0, 0};
  sscanf(text.c_str(), "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]);
  return uint32_t(part[0] & 0xFF) << 24 | uint32_t(part[1] & 0xFF) << 16 | uint32_t(part[2] & 0xFF) << 8 |
         uint32_t(part[3] & 0xFF);
}

}  // namespace

std::vector<AllowListEntry> ParseRemoteAllowList(std::string_view text, const SettingsTextCodec& codec) {
  std::vector<AllowListEntry> entries;
  ForEachLine(text, [&](std::string_view line) {
    // Lines past kMaxRemoteAllowEntries are dropped silently.
    if (entries.size() >= kMaxRemoteAllowEntries) return;
    size_t first = line.find('|');
    size_t second = first == std::string_view::npos ? first : line.find('|', first + 1);
    // A line needs two bars: the name, then the address, then the machine code, which keeps any
    // further bars.
    if (second == std::string_view::npos) return;
    AllowListEntry entry{};
    CopyUtf8ToField(line.substr(0, first), entry.name, sizeof entry.name);
    entry.address = ParseDottedQuad(line.substr(first + 1, second - first - 1));
    entry.machine_code = codec.TextToMachineCode(line.substr(second + 1));
    // An entry is kept only when it has an address or a machine code.
    if (entry.address || entry.machine_code) entries.push_back(entry);
  });
  return entries;
}

std::string FormatRemoteAllowList(const std::vector<AllowListEntry>& entries,
                                  const SettingsTextCodec& codec) {
  std::string text;
  for (const AllowListEntry& e : entries) {
    // The name may fill its field with no terminator, hence strnlen; a zero machine code writes an
    // empty third field.
    text += std::string(e.name, strnlen(e.name, sizeof e.name)) + "|" + Ipv4Text(e.address) + "|" +
            (e.machine_code ? codec.MachineCodeToText(e.machine_code) : std::string()) + "\r\n";
  }
  return text;
}

std::vector<MapClientEntry> ParseMapClientList(std::string_view text, const SettingsTextCodec& codec) {
  std::vector<MapClientEntry> entries;
  ForEachLine(text, [&](std::string_view line) {
    if (entries.size() >= kMaxMapClientEntries) return;
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) return;
    MapClientEntry entry{};
    entry.machine_code = codec.TextToMachineCode(line.substr(bar + 1));
    // A line whose machine code reads as 0 is skipped before its name is copied.
    if (entry.machine_code == 0) return;
    CopyUtf8ToField(line.substr(0, bar), entry.name, sizeof entry.name);
    entries.push_back(entry);
  });
  return entries;
}

std::string FormatMapClientList(const std::vector<MapClientEntry>& entries, const SettingsTextCodec& codec) {
  std::string text;
  for (const MapClientEntry& e : entries)
    text += std::string(e.name, strnlen(e.name, sizeof e.name)) + "|" +
            codec.MachineCodeToText(e.machine_code) + "\n";
  return text;
}

SettingsTextCodec CodecFromStore(const SettingsStore& store) {
  return SettingsTextCodec(ReadText(store, "SettingsCodecKey"));
}

void LoadAllowList(const SettingsStore& store, LoginSettings* out) {
  std::vector<AllowListEntry> entries =
      ParseRemoteAllowList(ReadText(store, "RemoteAllowList"), CodecFromStore(store));
  // The whole fixed array is cleared, so a shorter list leaves no stale entries behind.
  std::memset(out->allow_list, 0, sizeof out->allow_list);
  std::copy(entries.begin(), entries.end(), out->allow_list);
  out->allow_count = int32_t(entries.size());
}

void LoadLoginSettings(const SettingsStore& store, LoginSettings* out) {
  // Every field not set below stays zero.
  std::memset(out, 0, sizeof *out);
  out->remote_allowed = ReadInt(store, "RemoteAllow") ? 1 : 0;
  out->allow_list_only = ReadInt(store, "AllowListOnly") ? 1 : 0;
  // The setting is cut to 16 bits.
  out->listen_port = uint16_t(ReadInt(store, "ListenPort"));
  ReadTextField(store, "LoginPwd", out->admin_pwd);
  ReadTextField(store, "LoginReadonlyPwd", out->readonly_pwd);
  out->readonly_realtime = ReadInt(store, "AllowRealtimeCommand") ? 1 : 0;
  LoadAllowList(store, out);
}

bool HasAdminPassword(const LoginSettings& settings) {
  const std::string_view digest(settings.admin_pwd, strnlen(settings.admin_pwd, sizeof settings.admin_pwd));
  // The field holds a digest, so a stored digest of the empty password counts the same as none.
  return !digest.empty() && digest != DigestPassword("");
}
