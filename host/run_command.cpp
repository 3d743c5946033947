#include "host/run_command.h"

#include <cstdio>

int RunCommand(int, char**) {
  fprintf(stderr, "KMapService run: the server is not available in this build\n");
  return 1;
}
