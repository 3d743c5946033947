#include "host/run_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "host/program_replace.h"
#include "host/server.h"
#include "host/stop_signals.h"

namespace {

void PrintUsage(FILE* out) {
  fputs(
      "usage: KMapService run [--settings FILE]\n"
      "Runs the server in the foreground until SIGINT or SIGTERM.\n"
      "  --settings FILE  settings file (default: $KMAP_SETTINGS or the profile's settings.json)\n"
      "  -i N             started by an upgrade: the previous program file is deleted\n",
      out);
}

// Descriptors 0-2 must be taken: the engine treats socket 0 as "no socket".
void ReserveStandardDescriptors() {
  for (int fd = 0; fd < 3; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0) return;
}

// The client table has a slot for 65535 sockets; let the process use them.
void RaiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int RunCommand(int argc, char** argv) {
  std::string settings_path;
  bool started_by_upgrade = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      PrintUsage(stdout);
      return 0;
    }
    if (!strcmp(argv[i], "--settings") && i + 1 < argc) {
      settings_path = argv[++i];
      continue;
    }
    if (!strcmp(argv[i], "-i") && i + 1 < argc) {
      started_by_upgrade = true;
      ++i;
      continue;
    }
    fprintf(stderr, "KMapService run: unexpected argument '%s' (see KMapService run --help)\n", argv[i]);
    return 2;
  }
  if (settings_path.empty()) settings_path = SettingsStore::DefaultPath();

  ReserveStandardDescriptors();
  RaiseDescriptorLimit();
  // Every thread inherits this mask, so the signals reach only sigwait below.
  const sigset_t stop_signals = BlockStopSignals();

  // Taken before an upgrade renames the running file.
  const std::string program_dir = DirectoryOf(RunningExecutable());
  Server server{SettingsStore(settings_path)};
  // An installed upgrade: under systemd the unit is restarted by the service
  // manager; otherwise this process stops and starts the new program.
  const RunMode mode = DetectRunMode();
  std::atomic<bool> relaunch{false};
  server.SetRelaunchHandler([&] {
    if (mode == RunMode::kService) {
      if (!RelaunchProgram(ProgramTarget(program_dir), mode, {}))
        server.Log().Write("Upgrading service, restart failed");
      return;
    }
    relaunch = true;
    kill(getpid(), SIGTERM);
  });
  std::string error;
  if (!server.Start(&error)) {
    fprintf(stderr, "KMapService run: %s\n", error.c_str());
    return 1;
  }
  if (started_by_upgrade) unlink(LeftOverProgram(program_dir).c_str());
  fprintf(stderr, "KMapService: listening on port %u\n", server.Port());
  // Wait for a stop signal, looking at the allow-list change flag about once
  // a second meanwhile.
  timespec second{1, 0};
  for (;;) {
    while (sigtimedwait(&stop_signals, nullptr, &second) < 0) server.Poll();
    if (!relaunch) break;
    // The replaced program is in place: let the console's answer go out,
    // free the port, then start it where this one was.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.Stop();
    const std::string target = ProgramTarget(program_dir);
    if (RelaunchProgram(target, mode, {"run", "--settings", settings_path})) return 0;
    // The new program cannot start: this one serves on.
    relaunch = false;
    server.Log().Write("Upgrading service fail, can't start [%s]", target.c_str());
    if (!server.Start(&error)) {
      fprintf(stderr, "KMapService run: %s\n", error.c_str());
      return 1;
    }
  }
  server.Stop();
  return 0;
}
