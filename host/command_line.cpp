#include "host/command_line.h"

#include <cstdio>
#include <cstring>

#include "host/config_command.h"
#include "host/log_command.h"
#include "host/machine_code_command.h"
#include "host/run_command.h"

namespace {

void PrintUsage(FILE* out) {
  fputs(
      "usage: KMapService <command> [options]\n"
      "  run            run the server in the foreground (Ctrl-C stops it)\n"
      "  config         list, get or set settings (config --help)\n"
      "  machine-code   print this machine's code\n"
      "  log            read, search or clear the run log (log --help)\n"
      "Every command takes --settings FILE and --help.\n",
      out);
}

}  // namespace

int KMapServiceMain(int argc, char** argv) {
  if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
    PrintUsage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const char* command = argv[1];
  if (!strcmp(command, "run")) return RunCommand(argc - 1, argv + 1);
  if (!strcmp(command, "config")) return ConfigCommand(argc - 1, argv + 1);
  if (!strcmp(command, "machine-code")) return MachineCodeCommand(argc - 1, argv + 1);
  if (!strcmp(command, "log")) return LogCommand(argc - 1, argv + 1);
  fprintf(stderr, "KMapService: unknown command '%s' (see KMapService --help)\n", command);
  return 2;
}
