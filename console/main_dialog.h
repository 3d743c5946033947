// MainDialog: the management window's state and buttons, without the page.
//
// Run mode (background service or application), the status line, and the
// install, remove, start and stop actions with their questions and
// messages. Actions that need a question return it first and act when they
// are called again with the answer. The in-process server of application
// mode lives here. Calls come from the console's request threads and are
// serialised by the console server.
#pragma once
#include <functional>
#include <string>

#include "config/settings_store.h"
#include "console/dialog_reply.h"
#include "foundation/run_log.h"
#include "host/server_worker.h"
#include "host/service_control.h"

class MainDialog {
 public:
  static constexpr int kBackgroundService = 0;
  static constexpr int kApplication = 1;

  MainDialog(SettingsStore store, ServiceControl control, RunLog* run_log);

  // Reads `ServiceRunMode`; with upgrade-restart acts as if Start had been
  // pressed. `application` switches to application mode first.
  void Open(bool upgrade_restart, bool application = false);
  // Stops an in-process server and stores the run mode.
  void Close();

  int RunMode() const { return run_mode_; }
  void SetRunMode(int mode) { run_mode_ = mode == kApplication ? kApplication : kBackgroundService; }
  bool InProcessRunning() const { return worker_.Running(); }
  // The in-process server while it runs, else null; good until the next
  // Start, Stop or Close.
  Server* InProcessServer() { return worker_.RunningServer(); }
  // Why the last in-process start failed; empty after one that succeeded.
  const std::string& InProcessError() const { return worker_.LastError(); }
  // What an upgrade installed through the in-process server does to start
  // the new program (called on a server thread). Set before Open.
  void SetUpgradeHandler(std::function<void()> handler) { worker_.SetRelaunchHandler(std::move(handler)); }

  // "Current state: ..." in the current language.
  std::string StatusText();

  struct Buttons {
    bool install, remove, start, stop;
  };
  Buttons ButtonStates() const;

  DialogReply Install(Answer answer);
  DialogReply Remove(Answer answer, bool delete_settings);
  DialogReply Start(Answer answer);
  DialogReply Stop(Answer answer);
  // After the login settings dialog ended with OK.
  DialogReply LoginSettingsSaved(bool restart_needed);
  // Whether the server runs in the sense of the current mode.
  bool ServerRunning();

 private:
  std::string ServiceStateText(const ServiceStatus& status);
  void DeleteAllSettings();

  SettingsStore store_;
  ServiceControl control_;
  RunLog* run_log_;
  ServerWorker worker_;
  int run_mode_ = kBackgroundService;
};
