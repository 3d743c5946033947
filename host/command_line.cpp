#include "host/command_line.h"

#include <cstdio>
#include <cstring>

#include "host/run_command.h"

namespace {

void PrintUsage(FILE* out) {
  fputs(
      "usage: KMapService <command> [options]\n"
      "  run            run the server in the foreground (Ctrl-C stops it)\n"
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
  fprintf(stderr, "KMapService: unknown command '%s' (see KMapService --help)\n", command);
  return 2;
}
