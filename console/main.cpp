/*
 * Runs the console command when the command line asks for it, else the service's main entry.
 */
#include "console/console_command.h"
#include "host/command_line.h"

int main(int argc, char** argv) {
  if (IsConsoleCommandLine(argc, argv)) return ConsoleCommand(argc, argv);
  return KMapServiceMain(argc, argv);
}
