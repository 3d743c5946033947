#include "host/service_main.h"

#include <signal.h>

#include "host/program_replace.h"
#include "host/server_worker.h"
#include "host/service_notify.h"

int ServiceMain(const std::string& settings_path) {
  // A stop that arrives while the server is still starting stays pending
  // and ends the wait below at once: it is never lost.
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string program_dir = DirectoryOf(RunningExecutable());
  ServiceNotifier notifier;
  notifier.Starting();
  ServerWorker worker{SettingsStore(settings_path)};
  // An installed upgrade: systemd restarts the unit, which runs the new file.
  worker.SetRelaunchHandler([] { RelaunchProgram(ProgramTarget(""), RunMode::kService, {}); });
  std::string error;
  if (!worker.Run(&error)) {
    notifier.Failed(error);
    ReportServiceEvent(true, std::string(kProgramFileName) + ": start failed: " + error);
    return 1;
  }
  notifier.Running(worker.Port());
  ReportServiceEvent(true, std::string(kProgramFileName) + " started, listening on port " +
                               std::to_string(worker.Port()));
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  notifier.Stopping();
  worker.RequestStop();
  ReportServiceEvent(true, std::string(kProgramFileName) + " stopped");
  return 0;
}
