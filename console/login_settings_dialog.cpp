/*
 * Converts the login settings between their stored form and the dialog's form, checks the port and
 * allow-list rows, and writes a saved form back to the settings store. Load shows every stored
 * password digest as kUntouchedPassword, and Save tells untouched fields from typed ones by
 * comparing with that same FieldShowing value. Save checks everything before its first write, then
 * compares with the settings it loads just before writing to decide between asking for a restart
 * and only raising the allow-list change flag.
 */
#include "console/login_settings_dialog.h"

#include <cstdio>
#include <cstring>

#include "config/setting_values.h"
#include "config/settings_codec.h"
#include "foundation/ipv4.h"
#include "foundation/text_convert.h"
#include "i18n/localization.h"

namespace {

// The port range Save accepts.
constexpr int kLowestPort = 100;
constexpr int kHighestPort = 65535;

// "%d.%d.%d.%d" with missing parts 0; first number in the top byte. A part
// outside 0..255 makes the whole address 0 (invalid) instead of spilling
// into its neighbour.
uint32_t ReadAddress(const std::string& text) {
  int part[4] = {0, 0, 0, 0};
  sscanf(text.c_str(), "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]);
  uint32_t address = 0;
  for (int value : part) {
    if (value < 0 || value > 255) return 0;
    address = address << 8 | uint32_t(value);
  }
  return address;
}

// The stored list is "name|address|code" lines: a name must not be able to
// end its line or add fields.
std::string ListSafeName(const std::string& name) {
  std::string safe;
  // For example "a|b\n" becomes "ab".
  for (char c : name)
    if (c != '|' && c != '\r' && c != '\n') safe += c;
  return safe;
}

std::string FieldShowing(const std::string& digest) {
  // No stored password shows an empty field; any stored digest shows the dots.
  return digest.empty() ? "" : kUntouchedPassword;
}

}  // namespace

MachineEntryText ShowMachineEntry(const AllowListEntry& entry, const SettingsTextCodec& codec) {
  MachineEntryText text;
  text.name = entry.name;
  // A zero address or machine code is left as empty text.
  if (entry.address) text.address = Ipv4Text(entry.address);
  if (entry.machine_code) text.machine_code = codec.MachineCodeToText(entry.machine_code);
  return text;
}

MachineEntryCheck CheckMachineEntry(const MachineEntryText& typed, const SettingsTextCodec& codec) {
  MachineEntryCheck check;
  // An empty field leaves its value 0; a typed one that reads as 0 is an error. The address is
  // checked before the machine code, and a row with neither, such as only a name, is refused.
  if (!typed.address.empty()) {
    check.entry.address = ReadAddress(typed.address);
    if (check.entry.address == 0) {
      check.error = Format("UTF8_FMT_S_ENTERED_INVALID", Text("UTF8_IP_ADDR").c_str());
      return check;
    }
  }
  if (!typed.machine_code.empty()) {
    // A result of 0 is taken as unreadable text.
    check.entry.machine_code = codec.TextToMachineCode(typed.machine_code);
    if (check.entry.machine_code == 0) {
      check.error = Format("UTF8_FMT_S_ENTERED_INVALID", Text("UTF8_MACHINE_CODE").c_str());
      return check;
    }
  }
  if (check.entry.address == 0 && check.entry.machine_code == 0) {
    check.error = Text("UTF8_IP_ADDR_NO_BE_EMPTY");
    return check;
  }
  // The name is stripped of list separators and then copied into the entry's fixed-size field.
  CopyUtf8ToField(ListSafeName(typed.name), check.entry.name, sizeof check.entry.name);
  return check;
}

std::string AddRefusal(size_t entries) {
  // Empty while another entry fits; at the limit or above, the message is returned.
  if (entries < size_t(kMaxRemoteAllowEntries)) return {};
  return Format("UTF8_FMT_MOST_ADD_N_S", kMaxRemoteAllowEntries, "");
}

LoginSettingsDialog::LoginSettingsDialog(SettingsStore store) : store_(std::move(store)) {}

LoginSettingsForm LoginSettingsDialog::Load() const {
  LoginSettings login;
  LoadLoginSettings(store_, &login);
  const SettingsTextCodec codec = CodecFromStore(store_);
  LoginSettingsForm form;
  // Only the dots or an empty field reach the page, never the digest.
  form.password = FieldShowing(login.admin_pwd);
  form.port = login.listen_port;
  form.remote_allowed = login.remote_allowed;
  form.allow_list_only = login.allow_list_only;
  for (int i = 0; i < login.allow_count; ++i)
    form.allow_list.push_back(ShowMachineEntry(login.allow_list[i], codec));
  form.readonly_password = FieldShowing(login.readonly_pwd);
  form.readonly_realtime = login.readonly_realtime;
  return form;
}

SaveOutcome LoginSettingsDialog::Save(const LoginSettingsForm& form) {
  SaveOutcome outcome;
  if (form.port < kLowestPort || form.port > kHighestPort) {
    outcome.error = Text("UTF8_SRV_PORT_INVALID") + "[100-65535]";
    return outcome;
  }
  // The list is checked before anything is written: a bad row written
  // would be dropped silently by the next load.
  const SettingsTextCodec codec = CodecFromStore(store_);
  std::vector<AllowListEntry> entries;
  for (const MachineEntryText& row : form.allow_list) {
    MachineEntryCheck check = CheckMachineEntry(row, codec);
    if (!check.ok()) {
      outcome.error = check.error;
      return outcome;
    }
    entries.push_back(check.entry);
  }
  // A list over the limit gets the same message as a refused Add.
  if (entries.size() > size_t(kMaxRemoteAllowEntries)) {
    outcome.error = AddRefusal(entries.size());
    return outcome;
  }

  // Loaded before any write, so the comparisons below see the old values.
  LoginSettings before;
  LoadLoginSettings(store_, &before);
  WriteInt(store_, "RemoteAllow", form.remote_allowed ? 1 : 0);
  WriteInt(store_, "AllowListOnly", form.allow_list_only ? 1 : 0);
  WriteInt(store_, "ListenPort", int32_t(form.port));
  // A field left as it opened keeps the stored digest; a typed one, even the
  // same password again, is a change. An emptied field means no password.
  const bool password_typed = form.password != FieldShowing(before.admin_pwd);
  if (password_typed)
    WriteText(store_, "LoginPwd", form.password.empty() ? "" : DigestPassword(form.password));

  bool restart_needed = false;
  // The read-only settings are touched only when that sub-dialog ended with OK. Its real-time flag
  // and digest are written together, only when one of them changed, and that change alone requires
  // a restart.
  if (form.readonly_dialog_ok) {
    std::string readonly_digest = before.readonly_pwd;
    // Same rule as the main password: a field that differs from its opening text was typed.
    if (form.readonly_password != FieldShowing(before.readonly_pwd))
      readonly_digest = form.readonly_password.empty() ? "" : DigestPassword(form.readonly_password);
    restart_needed = form.readonly_realtime_changed || readonly_digest != before.readonly_pwd;
    if (restart_needed) {
      WriteInt(store_, "AllowRealtimeCommand", form.readonly_realtime ? 1 : 0);
      WriteText(store_, "LoginReadonlyPwd", readonly_digest);
    }
  }
  // The list is always rewritten in the codec's text form, changed or not.
  WriteText(store_, "RemoteAllowList", FormatRemoteAllowList(entries, codec));

  // A different port, a typed password or either changed flag requires a restart.
  if (form.port != before.listen_port || password_typed ||
      form.remote_allowed != bool(before.remote_allowed) ||
      form.allow_list_only != bool(before.allow_list_only))
    restart_needed = true;
  // The flag is raised only when no restart is due; with a restart the new list is used anyway.
  if (!restart_needed && form.list_changed) WriteInt(store_, "RemoteAllowListChange", 1);
  outcome.restart_needed = restart_needed;
  return outcome;
}
