/*
 * Dispatches the first argument to a subcommand and hands it argv shifted by one, so the
 * subcommand name sits where the program name was. Help and version requests are answered here.
 * The service switch is parsed here and then runs the service entry with the settings path. Exit
 * code 2 marks a command line that cannot be used, and 0 marks a help or version request that
 * succeeded.
 */
#include "host/command_line.h"

#include <cstdio>
#include <cstring>

#include "host/build_info.h"
#include "host/cli_args.h"
#include "host/config_command.h"
#include "host/log_command.h"
#include "host/machine_code_command.h"
#include "host/run_command.h"
#include "host/service_command.h"
#include "host/service_main.h"
#include "host/service_unit.h"
#include "host/tiles_command.h"
#include "host/user_command.h"

namespace {

void PrintUsage(FILE* out) {
  fputs(
      "usage: KMapService [console] [--port N] [--no-open] [--settings FILE]\n"
      "       KMapService <command> [options]\n"
      "  console        the management console in the browser (also without a command)\n"
      "  run            run the server in the foreground (Ctrl-C stops it)\n"
      "  config         list, get or set settings (config --help)\n"
      "  machine-code   print this machine's code\n"
      "  log            read, search or clear the run log (log --help)\n"
      "  user           add, list, change the password of or delete accounts (user --help)\n"
      "  tiles          build tile stores from MBTiles or a tile folder (tiles --help)\n"
      "  service        install, remove, start, stop the systemd service, or show its state\n"
      "Every command takes --settings FILE and --help; KMapService --version prints the version.\n",
      out);
}

}  // namespace

int KMapServiceMain(int argc, char** argv) {
  // With no argument the usage goes to stderr with exit 2, since nothing was asked for. An
  // explicit --help or -h prints it to stdout and exits 0.
  if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
    PrintUsage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  // --version is recognised only as the first argument; after a command name it is that command's
  // business.
  if (!strcmp(argv[1], "--version")) {
    printf("%s\n", VersionLine().c_str());
    return 0;
  }
  const char* command = argv[1];
  if (!strcmp(command, "run")) return RunCommand(argc - 1, argv + 1);
  if (!strcmp(command, "config")) return ConfigCommand(argc - 1, argv + 1);
  if (!strcmp(command, "machine-code")) return MachineCodeCommand(argc - 1, argv + 1);
  if (!strcmp(command, "log")) return LogCommand(argc - 1, argv + 1);
  if (!strcmp(command, "user")) return UserCommand(argc - 1, argv + 1);
  if (!strcmp(command, "tiles")) return TilesCommand(argc - 1, argv + 1);
  if (!strcmp(command, "service")) return ServiceCommand(argc - 1, argv + 1);
  if (!strcmp(command, kServiceSwitch)) {
    // Both lists are empty, so every option other than --settings and --help/-h becomes an
    // unknown-option error.
    CliArgs args = ParseCliArgs(argc - 1, argv + 1, {}, {});
    // A positional word is refused as well, so the service entry gets nothing but the settings
    // path.
    if (!args.error.empty() || !args.words.empty()) {
      fprintf(stderr, "KMapService %s: only --settings FILE may follow\n", kServiceSwitch);
      return 2;
    }
    return ServiceMain(args.SettingsPath());
  }
  // An unknown command exits 2, the same code as missing arguments.
  fprintf(stderr, "KMapService: unknown command '%s' (see KMapService --help)\n", command);
  return 2;
}
