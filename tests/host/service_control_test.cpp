// The service control through a fake service manager, and the unit it
// installs under another root.
#include "host/service_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/setting_values.h"
#include "host/service_unit.h"

namespace fs = std::filesystem;

namespace {

// A service manager with one unit: records every call and moves the unit
// between states as systemd would, `steps_to_settle` polls after a request.
struct FakeSystemd {
  // When false, every call is still recorded but returns status 1 with no output.
  bool reachable = true;
  bool installed = true;
  std::string active = "inactive";
  int steps_to_settle = 1;
  // The state a start or stop is heading for, and how many more show polls until it arrives; empty
  // when nothing is pending.
  std::string pending_target;
  int pending_steps = 0;
  std::vector<std::vector<std::string>> calls;

  // A show poll counts down pending_steps, settles active on the target at zero, and prints
  // LoadState and ActiveState lines. Start and stop set the transient state and arm the countdown.
  // Other commands succeed and change nothing.
  SystemctlResult operator()(const std::vector<std::string>& args) {
    calls.push_back(args);
    if (!reachable) return {1, ""};
    if (args[0] == "show") {
      // With steps_to_settle 3 after a start, the first two polls still report activating and the
      // third reports active.
      if (!pending_target.empty() && --pending_steps <= 0) {
        active = pending_target;
        pending_target.clear();
      }
      return {0, std::string("LoadState=") + (installed ? "loaded" : "not-found") +
                     "\nActiveState=" + active + "\n"};
    }
    if (args[0] == "start" || args[0] == "stop") {
      pending_target = args[0] == "start" ? "active" : "inactive";
      pending_steps = steps_to_settle;
      active = args[0] == "start" ? "activating" : "deactivating";
    }
    return {0, ""};
  }
};

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kmap_service_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every store opens the same file, so values written through one are read by controls built
  // later.
  SettingsStore Store() { return SettingsStore((dir_ / "settings.json").string()); }
  ServiceControl Control() {
    // The lambda captures this, so every control built here drives the fixture's one fake and its
    // calls accumulate there.
    ServiceControl control(Store(), ServiceLayout{},
                           [this](const std::vector<std::string>& a) { return fake_(a); });
    control.SetWaits(std::chrono::milliseconds(1), std::chrono::milliseconds(50));
    return control;
  }
  bool Called(const std::vector<std::string>& args) const {
    return std::find(fake_.calls.begin(), fake_.calls.end(), args) != fake_.calls.end();
  }

  fs::path dir_;
  FakeSystemd fake_;
};

// active means running; inactive and failed mean stopped; the transient states give kOther.
// not-found means not installed, and unparseable output gives kQueryFailed.
TEST(ParseUnitState, ReadsTheShowOutput) {
  struct Case {
    const char* output;
    ServiceState state;
  } cases[] = {
      {"LoadState=not-found\nActiveState=inactive\n", ServiceState::kNotInstalled},
      {"LoadState=loaded\nActiveState=active\n", ServiceState::kRunning},
      {"LoadState=loaded\nActiveState=inactive\n", ServiceState::kStopped},
      {"LoadState=loaded\nActiveState=failed\n", ServiceState::kStopped},
      {"LoadState=loaded\nActiveState=activating\n", ServiceState::kOther},
      {"LoadState=loaded\nActiveState=deactivating\n", ServiceState::kOther},
      {"garbage", ServiceState::kQueryFailed},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUnitState(c.output), c.state) << c.output;
}

// Version and RunError come from the settings store, not the manager. The fake starts inactive, so
// the state reads stopped.
TEST_F(ServiceControlTest, QueryStateReadsVersionAndRunError) {
  SettingsStore store = Store();
  WriteInt(store, "Version", 112);
  WriteInt(store, "RunError", -100);
  ServiceStatus status = Control().QueryState();
  EXPECT_EQ(status.state, ServiceState::kStopped);
  EXPECT_EQ(status.version, 112);
  EXPECT_EQ(status.run_error, -100);

  fake_.reachable = false;
  EXPECT_EQ(Control().QueryState().state, ServiceState::kManagerUnavailable);
  fake_.reachable = true;
  fake_.installed = false;
  EXPECT_EQ(Control().QueryState().state, ServiceState::kNotInstalled);
}

// StartStop(false) starts and StartStop(true) stops. With three polls to settle, success shows the
// control kept polling until the target state arrived.
TEST_F(ServiceControlTest, StartAndStopWaitForTheTargetState) {
  fake_.steps_to_settle = 3;
  EXPECT_TRUE(Control().StartStop(false));
  EXPECT_TRUE(Called({"start", "--no-block", "KMapService.service"}));
  EXPECT_EQ(fake_.active, "active");
  EXPECT_TRUE(Control().StartStop(true));
  EXPECT_TRUE(Called({"stop", "--no-block", "KMapService.service"}));
  // Already there: success without a request.
  fake_.calls.clear();
  // The one recorded call is the state query; the unit is already stopped, so no stop is sent.
  EXPECT_TRUE(Control().StartStop(true));
  EXPECT_EQ(fake_.calls.size(), 1u);
}

// During a transition StartStop refuses at once, without a start request.
TEST_F(ServiceControlTest, PendingStateFailsWithoutSendingAnything) {
  fake_.active = "activating";
  EXPECT_FALSE(Control().StartStop(false));
  EXPECT_FALSE(Called({"start", "--no-block", "KMapService.service"}));
}

TEST_F(ServiceControlTest, StartThatDoesNotArriveInTimeFails) {
  // A thousand polls to settle never arrive within the control's waits, so StartStop reports
  // failure.
  fake_.steps_to_settle = 1000;
  EXPECT_FALSE(Control().StartStop(false));
}

// Remove on a running unit sends stop, disable and daemon-reload; only their presence is checked,
// not their order.
TEST_F(ServiceControlTest, RemoveStopsDisablesAndReloads) {
  fake_.active = "active";
  EXPECT_TRUE(Control().Remove());
  EXPECT_TRUE(Called({"stop", "--no-block", "KMapService.service"}));
  EXPECT_TRUE(Called({"disable", "KMapService.service"}));
  EXPECT_TRUE(Called({"daemon-reload"}));
}

// Installed under another root: enabled offline, and the unit is one that
// systemd accepts.
TEST_F(ServiceControlTest, InstallUnderRootWritesAUnitSystemdAccepts) {
  ServiceLayout layout;
  layout.root = (dir_ / "root").string();
  SettingsStore store = Store();
  ServiceControl control(store, layout);  // the real systemctl: --root needs no running systemd
  ASSERT_TRUE(control.Install(false));
  const fs::path unit = dir_ / "root/etc/systemd/system/KMapService.service";
  ASSERT_TRUE(fs::exists(unit));
  EXPECT_TRUE(fs::is_symlink(dir_ / "root/etc/systemd/system/multi-user.target.wants/KMapService.service"));
  EXPECT_TRUE(fs::exists(dir_ / "root/opt/karrow/KMapService/KMapService"));
  // Install also records kInstalledServiceVersion as the store's Version.
  EXPECT_EQ(ReadInt(store, "Version"), kInstalledServiceVersion);
  std::ifstream in(unit);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* line :
       {"Type=notify\n", "PrivateTmp=yes\n", "Restart=on-failure\n", " --service --settings "})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // The query, through the real systemctl under the root, sees the new unit as loaded and
  // inactive.
  EXPECT_EQ(control.QueryState().state, ServiceState::kStopped);

  // The verifier loads the system's own units from inside the root.
  fs::create_directories(dir_ / "root/usr/lib");
  fs::create_directory_symlink("/usr/lib/systemd", dir_ / "root/usr/lib/systemd");
  const std::string verify =
      "systemd-analyze verify --root=" + (dir_ / "root").string() + " KMapService.service 2>&1";
  // A zero exit means systemd-analyze found no error in the unit.
  EXPECT_EQ(system(verify.c_str()), 0) << verify;

  // Remove undoes the install: the unit file and enable link are gone, and the query finds no
  // unit.
  ASSERT_TRUE(control.Remove());
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::is_symlink(dir_ / "root/etc/systemd/system/multi-user.target.wants/KMapService.service"));
  EXPECT_EQ(control.QueryState().state, ServiceState::kNotInstalled);
}

// The path is wrapped in double quotes, and an inner quote or backslash gets a backslash. % and $
// are doubled so no specifier or variable is expanded. A newline is dropped, so it cannot start a
// second directive.
TEST(QuoteUnitArgument, NoPathAddsWordsOrSpecifiers) {
  struct Case {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"/etc/k/settings.json", "\"/etc/k/settings.json\""},
      {"/a b/s.json", "\"/a b/s.json\""},
      {"/a\"b", "\"/a\\\"b\""},
      {"/a\\b", "\"/a\\\\b\""},
      {"/%h/$HOME", "\"/%%h/$$HOME\""},
      {"/a\nExecStartPre=/bin/evil", "\"/aExecStartPre=/bin/evil\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteUnitArgument(c.word), c.quoted) << c.word;
}

}  // namespace
