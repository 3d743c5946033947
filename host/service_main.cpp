#include "host/service_main.h"

#include <unistd.h>

#include "config/run_log_settings.h"
#include "config/setting_values.h"
#include "foundation/run_log.h"
#include "host/program_replace.h"
#include "host/server_worker.h"
#include "host/service_notify.h"
#include "host/stop_signals.h"

int ServiceMain(const std::string& settings_path) {
  // A stop that arrives while the server is still starting stays pending
  // and ends the wait below at once: it is never lost.
  // Blocked before any thread starts, so that only the wait below sees them.
  const sigset_t stop_signals = BlockStopSignals();

  const std::string program_dir = DirectoryOf(RunningExecutable());
  ServiceNotifier notifier;
  notifier.Starting();
  // The first start of an installed service writes its settings file (owner
  // only), so that the operator finds it in place with the port it serves on.
  SettingsStore store(settings_path);
  std::string unreadable;
  if (access(settings_path.c_str(), F_OK) != 0 && store.Readable(&unreadable) &&
      !WriteInt(store, "ListenPort", ReadInt(store, "ListenPort")))
    ReportServiceEvent(true,
                       std::string(kProgramFileName) + ": cannot write the settings file " + settings_path);
  ServerWorker worker{store};
  // An installed upgrade: systemd restarts the unit, which runs the new file.
  // A refused restart request is logged as the foreground run logs it.
  worker.SetRelaunchHandler([settings_path] {
    if (RelaunchProgram(ProgramTarget(""), RunMode::kService, {})) return;
    RunLog log(LoadRunLogSettings(SettingsStore(settings_path)));
    log.Write("Upgrading service, restart failed");
    ReportServiceEvent(true,
                       std::string(kProgramFileName) + ": upgrade installed, but the restart request failed");
  });
  std::string error;
  if (!worker.Run(&error)) {
    notifier.Failed(error);
    ReportServiceEvent(true, std::string(kProgramFileName) + ": start failed: " + error);
    return 1;
  }
  notifier.Running(worker.Port());
  ReportServiceEvent(
      true, std::string(kProgramFileName) + " started, listening on port " + std::to_string(worker.Port()));
  WaitForStopSignal(stop_signals);
  notifier.Stopping();
  worker.RequestStop();
  ReportServiceEvent(true, std::string(kProgramFileName) + " stopped");
  return 0;
}
