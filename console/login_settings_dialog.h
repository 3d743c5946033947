// The console login settings dialog and its two sub-dialogs (one machine
// of the allow list, the read-only administrator), without the page.
//
// The page keeps the working copy while the dialog is open; nothing is
// stored before Save. Password digests never leave this process: the page
// gets kUntouchedPassword in a password field that holds a stored digest
// and sends it back unchanged when the user did not type, so a digest is
// never shown, and a password is stored only as its digest.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "config/login_settings.h"
#include "config/settings_store.h"

// What a password field shows for a stored digest: masked dots, and the
// sign that the field was not touched.
inline constexpr const char* kUntouchedPassword = "\u25cf\u25cf\u25cf\u25cf\u25cf\u25cf\u25cf\u25cf";

struct MachineEntryText {
  std::string name, address, machine_code;
};

// One row of the allow list as the list shows it: the address as
// "a.b.c.d" and the machine code in its text form, each empty when 0.
MachineEntryText ShowMachineEntry(const AllowListEntry& entry, const SettingsTextCodec& codec);

// The machine dialog's OK: the entry, or the message that keeps the dialog open.
struct MachineEntryCheck {
  AllowListEntry entry{};
  std::string error;
  bool ok() const { return error.empty(); }
};
MachineEntryCheck CheckMachineEntry(const MachineEntryText& typed, const SettingsTextCodec& codec);

// The message for Add when the list is full, or empty when one more fits.
std::string AddRefusal(size_t entries);

// The settings dialog's fields as the page shows and returns them.
struct LoginSettingsForm {
  std::string password;  // kUntouchedPassword or "" when nothing typed
  int64_t port = 0;
  bool remote_allowed = false;
  bool allow_list_only = false;
  std::vector<MachineEntryText> allow_list;
  bool list_changed = false;
  // The read-only administrator dialog: whether it ended with OK and what it held.
  bool readonly_dialog_ok = false;
  bool readonly_realtime_changed = false;  // the box differed from its value when that dialog opened
  std::string readonly_password;           // kUntouchedPassword, "" or the typed text
  bool readonly_realtime = false;
};

struct SaveOutcome {
  std::string error;  // the dialog stays open and nothing was written
  bool restart_needed = false;
};

class LoginSettingsDialog {
 public:
  explicit LoginSettingsDialog(SettingsStore store);

  // The form as the dialog opens.
  LoginSettingsForm Load() const;
  // OK: checks the port, writes the settings and says whether the server
  // must restart; a list-only change sets `RemoteAllowListChange` instead.
  SaveOutcome Save(const LoginSettingsForm& form);

 private:
  SettingsStore store_;
};
