// The window role: the program started by a user without a command (or with
// `console`). Handles the switches "-i N" and "-t", then serves the console
// page on 127.0.0.1, prints its address and opens it where a desktop runs.
// Ctrl-C (or SIGTERM) closes the console; in application mode that also
// stops the server it runs. A program upgrade installed by the server of
// application mode makes the process become the new program, which serves
// the same address (console_relaunch.h).
#pragma once

// Whether this command line belongs to the window role.
bool IsConsoleCommandLine(int argc, char** argv);
// Returns the process exit code.
int ConsoleCommand(int argc, char** argv);
