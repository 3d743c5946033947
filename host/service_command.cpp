/*
 * Parses the `service` subcommand, runs one action through ServiceControl against the given
 * settings file and optional root, and turns the result into a message and an exit code. The exit
 * code is 0 on success, 1 when the action fails and 2 on a usage error; `status` returns 0 only
 * while the service runs, and 3 otherwise.
 */
#include "host/service_command.h"

#include <cstdio>
#include <string>

#include "host/cli_args.h"
#include "host/service_control.h"

namespace {

void PrintUsage(FILE* out) {
  fputs(
      "usage: KMapService service install|remove|start|stop|status [--root DIR] [--settings FILE]\n"
      "  install   copy this program to /opt/karrow/KMapService, write and enable KMapService.service\n"
      "  remove    stop and disable the service and delete its unit\n"
      "  start     start the service and wait up to 5 s until it runs\n"
      "  stop      stop the service and wait up to 5 s until it has stopped\n"
      "  status    print the service's state\n"
      "  --root DIR  install or remove under another root (enabled offline, nothing is started)\n"
      "The unit runs the service with the settings file given here (or the default one).\n",
      out);
}

const char* StateText(const ServiceStatus& status) {
  switch (status.state) {
    case ServiceState::kManagerUnavailable:
      return "the service manager cannot be reached";
    case ServiceState::kQueryFailed:
      return "the service's state cannot be read";
    case ServiceState::kNotInstalled:
      return "not installed";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kStopped:
      // -100 is the value ServerWorker writes to RunError when a start fails; the text offers a
      // port in use as a likely cause.
      return status.run_error == -100 ? "installed, not running (the last start failed: port in use?)"
                                      : "installed, not running";
    case ServiceState::kOther:
      return "starting or stopping";
  }
  // Reached only when the state holds a value outside the enum's named cases.
  return "unknown";
}

}  // namespace

int ServiceCommand(int argc, char** argv) {
  CliArgs args = ParseCliArgs(argc, argv, {"--root"}, {});
  if (args.help) {
    PrintUsage(stdout);
    return 0;
  }
  if (!args.error.empty() || args.words.size() != 1) {
    fprintf(stderr, "KMapService service: %s (see KMapService service --help)\n",
            args.error.empty() ? "one action expected" : args.error.c_str());
    return 2;
  }
  ServiceLayout layout;
  if (args.Has("--root")) layout.root = args.options["--root"];
  // The settings path is always passed, so that QueryState can read Version and RunError and
  // Install can put the absolute path into the unit.
  ServiceControl control(SettingsStore(args.SettingsPath()), layout);
  const std::string& action = args.words[0];
  if (action == "status") {
    ServiceStatus status = control.QueryState();
    printf("KMapService.service: %s\n", StateText(status));
    return status.state == ServiceState::kRunning ? 0 : 3;
  }
  bool ok = false;
  if (action == "install") {
    // The command line never writes the desktop launcher.
    ok = control.Install(false);
  } else if (action == "remove") {
    ok = control.Remove();
  } else if (action == "start" || action == "stop") {
    ok = control.StartStop(action == "stop");
  } else {
    fprintf(stderr, "KMapService service: unknown action '%s'\n", action.c_str());
    return 2;
  }
  if (!ok) {
    // The state is queried again after a failure, so the message says where the service was left.
    fprintf(stderr, "KMapService service: %s failed (%s)\n", action.c_str(), StateText(control.QueryState()));
    return 1;
  }
  printf("KMapService service: %s done\n", action.c_str());
  return 0;
}
