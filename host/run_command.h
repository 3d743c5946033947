// `KMapService run`: the server in the foreground until SIGINT or SIGTERM.
#pragma once

// argv[0] is "run"; returns the process exit code.
int RunCommand(int argc, char** argv);
