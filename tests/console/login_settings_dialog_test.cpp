// The login settings dialog's checks and what its OK writes.
#include "console/login_settings_dialog.h"

#include "config/settings_codec.h"
#include "console_fixture.h"

namespace {

class LoginSettingsTest : public ConsoleFixture {
 protected:
  // Each helper builds a new dialog over the same store, so Opened sees what an earlier Save
  // wrote.
  LoginSettingsForm Opened() { return LoginSettingsDialog(store_).Load(); }
  SaveOutcome Save(const LoginSettingsForm& form) { return LoginSettingsDialog(store_).Save(form); }
  // Turns a 64-bit code into the text form a user would type into the machine code field.
  std::string MachineCode(uint64_t code) { return SettingsTextCodec().MachineCodeToText(code); }
};

TEST_F(LoginSettingsTest, PortMustLieBetween100And65535) {
  struct Case {
    int64_t port;
    bool accepted;
  } cases[] = {{99, false}, {100, true}, {65535, true}, {65536, false}, {0, false}, {-1, false}};
  for (const Case& c : cases) {
    LoginSettingsForm form = Opened();
    form.port = c.port;
    SaveOutcome outcome = Save(form);
    EXPECT_EQ(outcome.error.empty(), c.accepted) << c.port;
    if (c.accepted) {
      EXPECT_EQ(ReadInt(store_, "ListenPort"), c.port);
    } else {
      EXPECT_EQ(outcome.error, "The service port number is invalid[100-65535]");
      // A refused port is never written, so the stored port cannot equal it.
      EXPECT_NE(ReadInt(store_, "ListenPort"), c.port);
    }
  }
}

TEST_F(LoginSettingsTest, MachineEntryChecks) {
  const SettingsTextCodec codec;
  struct Case {
    MachineEntryText typed;
    const char* error;
  } cases[] = {
      {{"pc", "10.0.0.7", ""}, ""},
      {{"", "", MachineCode(0x1122334455667788)}, ""},  // no address, a valid code: fine
      {{"pc", "", ""}, "IP address cannot be empty"},
      {{"pc", "abc", ""}, "The IP Address you entered is invalid"},
      {{"pc", "300.1.1.1", ""}, "The IP Address you entered is invalid"},
      {{"pc", "", "not a code"}, "The Machine code you entered is invalid"},
  };
  for (const Case& c : cases) {
    MachineEntryCheck check = CheckMachineEntry(c.typed, codec);
    EXPECT_EQ(check.error, c.error) << c.typed.address << "|" << c.typed.machine_code;
  }
  // A name cannot end its line of the stored list or add fields to it.
  MachineEntryCheck check = CheckMachineEntry({"a|b\r\nc", "1.2.3.4", ""}, codec);
  // '|', '\r' and '\n' are dropped from the name, so "a|b\r\nc" becomes "abc".
  EXPECT_STREQ(check.entry.name, "abc");
  EXPECT_EQ(check.entry.address, 0x01020304u);
}

TEST_F(LoginSettingsTest, AddStopsAt32Entries) {
  // AddRefusal takes the current entry count: at 31 one more may be added, at 32 the add is
  // refused.
  EXPECT_EQ(AddRefusal(31), "");
  EXPECT_EQ(AddRefusal(32), "Can only add 32  at most");
}

// A change to the list alone needs no restart; the change flag is set to 1 instead. Each entry is
// stored as name|address|code followed by \r\n.
TEST_F(LoginSettingsTest, ListOnlyChangeSetsTheChangeFlag) {
  LoginSettingsForm form = Opened();
  form.allow_list.push_back({"office", "192.168.1.9", ""});
  form.list_changed = true;
  SaveOutcome outcome = Save(form);
  EXPECT_FALSE(outcome.restart_needed);
  EXPECT_EQ(ReadInt(store_, "RemoteAllowListChange"), 1);
  EXPECT_EQ(ReadText(store_, "RemoteAllowList"), "office|192.168.1.9|\r\n");
}

// When the port also changes a restart is asked for, and the change flag stays 0.
TEST_F(LoginSettingsTest, ListAndPortTogetherNeedARestartInstead) {
  LoginSettingsForm form = Opened();
  form.port = 2000;
  form.allow_list.push_back({"office", "192.168.1.9", ""});
  form.list_changed = true;
  EXPECT_TRUE(Save(form).restart_needed);
  EXPECT_EQ(ReadInt(store_, "RemoteAllowListChange"), 0);
}

// Only the digest is stored. A stored password reopens as kUntouchedPassword, and saving that
// marker unchanged keeps the digest without a restart. Any typed value, even the same one again,
// is saved as a change.
TEST_F(LoginSettingsTest, PasswordIsStoredAsItsDigestAndNeverShown) {
  LoginSettingsForm form = Opened();
  EXPECT_EQ(form.password, "");
  form.password = "secret";
  EXPECT_TRUE(Save(form).restart_needed);
  EXPECT_EQ(ReadText(store_, "LoginPwd"), DigestPassword("secret"));

  form = Opened();
  EXPECT_EQ(form.password, kUntouchedPassword);  // not the digest
  EXPECT_FALSE(Save(form).restart_needed);       // untouched: kept, no restart
  EXPECT_EQ(ReadText(store_, "LoginPwd"), DigestPassword("secret"));

  form.password = "secret";  // the same password typed again still counts as a change
  EXPECT_TRUE(Save(form).restart_needed);
  EXPECT_EQ(ReadText(store_, "LoginPwd"), DigestPassword("secret"));
}

// The read-only settings are only weighed when readonly_dialog_ok is set. Toggling the real-time
// box alone rewrites both values and keeps the stored digest.
TEST_F(LoginSettingsTest, ReadonlyAdministrator) {
  WriteText(store_, "LoginReadonlyPwd", DigestPassword("viewer"));
  // Only the real-time box toggled: the stored password stays, both are rewritten.
  LoginSettingsForm form = Opened();
  EXPECT_EQ(form.readonly_password, kUntouchedPassword);
  form.readonly_dialog_ok = true;
  form.readonly_realtime_changed = true;
  form.readonly_realtime = true;
  EXPECT_TRUE(Save(form).restart_needed);
  EXPECT_EQ(ReadInt(store_, "AllowRealtimeCommand"), 1);
  EXPECT_EQ(ReadText(store_, "LoginReadonlyPwd"), DigestPassword("viewer"));

  // Cleared: an empty value, which switches the read-only administrator off.
  form = Opened();
  form.readonly_dialog_ok = true;
  // An empty read-only password is written as an empty value rather than as a digest.
  form.readonly_password = "";
  EXPECT_TRUE(Save(form).restart_needed);
  EXPECT_EQ(ReadText(store_, "LoginReadonlyPwd"), "");

  // The dialog ended with OK but nothing changed: nothing to restart for.
  form = Opened();
  form.readonly_dialog_ok = true;
  EXPECT_FALSE(Save(form).restart_needed);
}

}  // namespace
