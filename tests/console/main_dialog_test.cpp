// The main dialog's status line and button messages over a fake service manager.
#include "console/main_dialog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>

#include "config/run_log_settings.h"
#include "console_fixture.h"

namespace {

// The fake service manager records every argument list in calls_. When unreachable it fails with
// exit code 1. "show" answers with LoadState and ActiveState taken from load_ and active_, and any
// other command succeeds with no output.
class MainDialogTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    log_ = std::make_unique<RunLog>(LoadRunLogSettings(store_));
  }
  // Every call builds a new ServiceControl and dialog, so each one reads the fields and store as
  // they are at that moment. SetWaits cuts the control's two waits to 1 ms and 5 ms.
  MainDialog Dialog() {
    ServiceControl control(store_, ServiceLayout{},
                           [this](const std::vector<std::string>& args) -> SystemctlResult {
                             calls_.push_back(args);
                             if (!reachable_) return {1, ""};
                             if (args[0] == "show")
                               return {0, "LoadState=" + load_ + "\nActiveState=" + active_ + "\n"};
                             return {0, ""};
                           });
    control.SetWaits(std::chrono::milliseconds(1), std::chrono::milliseconds(5));
    return MainDialog(store_, std::move(control), log_.get());
  }

  std::unique_ptr<RunLog> log_;
  std::vector<std::vector<std::string>> calls_;
  bool reachable_ = true;
  std::string load_ = "loaded";
  std::string active_ = "inactive";
};

// The state line maps not-found to not installed, active to running and inactive to installed but
// not running. "failed" with RunError -100 adds the port-conflict reason, and any other state
// reads as unknown. A stored Version of 111 adds the reinstall line where 112 does not, and an
// unreachable manager reads as failing to open.
TEST_F(MainDialogTest, StatusLineInBackgroundServiceMode) {
  WriteInt(store_, "Version", 112);
  struct Case {
    bool reachable;
    const char* load;
    const char* active;
    int run_error;
    int version;
    const char* status;
  } cases[] = {
      {true, "not-found", "inactive", 0, 112, "Current state: The service is not installed"},
      {true, "loaded", "active", 0, 112, "Current state: The service is running"},
      {true, "loaded", "inactive", 0, 112, "Current state: The service is installed but not running"},
      {true, "loaded", "failed", -100, 112,
       "Current state: The service is installed but not running(The last run was aborted because of the "
       "service port conflict)"},
      {true, "loaded", "active", 0, 111,
       "Current state: The service is running\nThe currently installed service version is too low, please "
       "reinstall the service."},
      {true, "loaded", "activating", 0, 112,
       "Current state: The service status is unknown and you may need to restart the system"},
      {false, "", "", 0, 112, "Current state: Failed to open service manager"},
  };
  for (const Case& c : cases) {
    reachable_ = c.reachable;
    load_ = c.load;
    active_ = c.active;
    WriteInt(store_, "RunError", c.run_error);
    WriteInt(store_, "Version", c.version);
    EXPECT_EQ(Dialog().StatusText(), c.status);
  }
}

// The state line says why the last start failed, in both modes.
TEST_F(MainDialogTest, StatusLineGivesTheReasonOfAFailedStart) {
  WriteInt(store_, "Version", 112);
  WriteInt(store_, "RunError", -100);
  // When RunErrorText is stored, it replaces the generic port-conflict reason in the brackets.
  WriteText(store_, "RunErrorText", "cannot listen on port 1616: the address is in use");
  active_ = "failed";
  EXPECT_EQ(Dialog().StatusText(),
            "Current state: The service is installed but not running(cannot listen on port 1616: the address "
            "is in use)");

  // With the map service flag on and no map path stored, the start in application mode fails. The
  // status then gives that reason in brackets.
  WriteInt(store_, "MapServiceFlag", 1);
  MainDialog dialog = Dialog();
  dialog.SetRunMode(MainDialog::kApplication);
  dialog.Start(std::nullopt);
  EXPECT_FALSE(dialog.InProcessRunning());
  EXPECT_EQ(
      dialog.StatusText(),
      "Current state: The application mode service is not started (MapServicePath: map service on but no map "
      "path)");
  // Close ends the in-process server the dialog may hold.
  dialog.Close();
}

// In application mode the install and remove buttons are off, and start is the only one on while
// the server is not started.
TEST_F(MainDialogTest, StatusLineAndButtonsInApplicationMode) {
  MainDialog dialog = Dialog();
  dialog.SetRunMode(MainDialog::kApplication);
  EXPECT_EQ(dialog.StatusText(), "Current state: The application mode service is not started");
  MainDialog::Buttons buttons = dialog.ButtonStates();
  EXPECT_FALSE(buttons.install);
  EXPECT_FALSE(buttons.remove);
  EXPECT_TRUE(buttons.start);
  EXPECT_FALSE(buttons.stop);
}

// Stop and Remove on a missing service, and Stop on an inactive one, only report. They run no
// command apart from the "show" the status needs.
TEST_F(MainDialogTest, ButtonMessages) {
  load_ = "not-found";
  EXPECT_EQ(Dialog().Stop(std::nullopt).message, "The service is not installed");
  EXPECT_EQ(Dialog().Remove(std::nullopt, false).message, "The service is not installed, No need to delete");
  load_ = "loaded";
  EXPECT_EQ(Dialog().Stop(std::nullopt).message, "The service is not started");
  // A running service: each action asks first and does nothing on No.
  active_ = "active";
  EXPECT_EQ(Dialog().Stop(std::nullopt).ask, "The service is running, Are you sure to Stop service?");
  EXPECT_EQ(Dialog().Start(std::nullopt).ask, "The service is running, Are you sure to Restart service?");
  // Removing a running service offers to delete the settings as well.
  DialogReply remove = Dialog().Remove(std::nullopt, false);
  EXPECT_TRUE(remove.offer_delete_settings);
  calls_.clear();
  // After a No only "show" calls were made, so nothing was stopped.
  EXPECT_EQ(Dialog().Stop(false).message, "");
  for (const auto& call : calls_) EXPECT_EQ(call[0], "show");
}

TEST_F(MainDialogTest, RemovingWithoutTheBoxKeepsTheSettings) {
  WriteInt(store_, "ListenPort", 2000);
  load_ = "loaded";
  EXPECT_EQ(Dialog().Remove(true, false).message, "Delete successfully");
  EXPECT_EQ(ReadInt(store_, "ListenPort"), 2000);
  // The second argument deletes the settings too, which brings the port back to its default of
  // 1616.
  EXPECT_EQ(Dialog().Remove(true, true).message, "Delete successfully");
  EXPECT_EQ(ReadInt(store_, "ListenPort"), 1616);
}

}  // namespace

namespace {

TEST_F(MainDialogTest, ApplicationStartStopsARunningServiceFirstUnasked) {
  // Binding to port 0 lets the system pick a free port. That port is read back, the probe socket
  // is closed, and the port is stored so the in-process server can listen on it.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  close(probe);
  WriteInt(store_, "ListenPort", ntohs(address.sin_port));

  // Starting in application mode while the background service is active asks nothing. It sends a
  // non-blocking stop for that service, then runs the server in this process, which turns the
  // start button off.
  active_ = "active";
  MainDialog dialog = Dialog();
  dialog.SetRunMode(MainDialog::kApplication);
  DialogReply reply = dialog.Start(std::nullopt);
  EXPECT_EQ(reply.ask, "");
  EXPECT_EQ(reply.message, "");
  EXPECT_NE(std::find(calls_.begin(), calls_.end(),
                      std::vector<std::string>{"stop", "--no-block", "KMapService.service"}),
            calls_.end());
  EXPECT_TRUE(dialog.InProcessRunning());
  EXPECT_EQ(dialog.StatusText(), "Current state: The application mode service is started");
  EXPECT_FALSE(dialog.ButtonStates().start);
  // Switching the list back does not stop the server running here.
  dialog.SetRunMode(MainDialog::kBackgroundService);
  EXPECT_TRUE(dialog.InProcessRunning());
  dialog.SetRunMode(MainDialog::kApplication);
  dialog.Close();
  EXPECT_FALSE(dialog.InProcessRunning());
  EXPECT_EQ(ReadInt(store_, "ServiceRunMode"), MainDialog::kApplication);
}

}  // namespace

namespace {

// The stop line records a stop that goes ahead: after Yes, or where no
// question is asked; never for a No.
TEST_F(MainDialogTest, StopIsLoggedOnlyWhenItGoesAhead) {
  const std::string line = "Stop KMapService from application";
  // Counts the stop lines in run.log. Each search resumes one character past the last hit.
  const auto logged = [&] {
    std::ifstream in(dir_ / "run.log");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  };
  active_ = "active";
  // Asking and answering No log nothing; Yes logs once. On an inactive service Stop asks nothing
  // and goes ahead with the "not started" message, which logs a second line.
  EXPECT_FALSE(Dialog().Stop(std::nullopt).ask.empty());
  EXPECT_TRUE(Dialog().Stop(false).ask.empty());
  EXPECT_EQ(logged(), 0u);
  Dialog().Stop(true);
  EXPECT_EQ(logged(), 1u);
  active_ = "inactive";
  EXPECT_EQ(Dialog().Stop(std::nullopt).message, "The service is not started");
  EXPECT_EQ(logged(), 2u);
}

}  // namespace
