#include "host/run_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/server.h"

namespace {

void PrintUsage(FILE* out) {
  fputs(
      "usage: KMapService run [--settings FILE]\n"
      "Runs the server in the foreground until SIGINT or SIGTERM.\n"
      "  --settings FILE  settings file (default: $KMAP_SETTINGS or the profile's settings.json)\n",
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
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      PrintUsage(stdout);
      return 0;
    }
    if (!strcmp(argv[i], "--settings") && i + 1 < argc) {
      settings_path = argv[++i];
      continue;
    }
    fprintf(stderr, "KMapService run: unexpected argument '%s' (see KMapService run --help)\n", argv[i]);
    return 2;
  }
  if (settings_path.empty()) settings_path = SettingsStore::DefaultPath();

  ReserveStandardDescriptors();
  RaiseDescriptorLimit();
  // Every thread inherits this mask, so the signals reach only sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Server server{SettingsStore(settings_path)};
  std::string error;
  if (!server.Start(&error)) {
    fprintf(stderr, "KMapService run: %s\n", error.c_str());
    return 1;
  }
  fprintf(stderr, "KMapService: listening on port %u\n", server.Port());
  if (server.AdminPasswordMissing()) fprintf(stderr, "KMapService: %s\n", Server::kAdminPasswordWarning);
  // Wait for a stop signal, looking at the allow-list change flag about once
  // a second meanwhile.
  timespec second{1, 0};
  while (sigtimedwait(&stop_signals, nullptr, &second) < 0) server.Poll();
  server.Stop();
  return 0;
}
