// The service's own state folder, where it keeps what must survive a
// restart and must not sit in a shared, world-writable place (the run log of
// a non-root run, attachment uploads in progress).
#pragma once
#include <string>

// The first folder of a systemd directory variable (STATE_DIRECTORY,
// LOGS_DIRECTORY: absolute paths joined by ":"), or empty when it is unset.
std::string FirstSystemdDirectory(const char* variable);

// The folder STATE_DIRECTORY names (a unit with StateDirectory=), else
// /var/lib/KMapService for root, else $XDG_STATE_HOME/karrow/KMapService
// ($XDG_STATE_HOME defaults to ~/.local/state); empty when neither a state
// home nor $HOME is known.
std::string ServiceStateDirectory();

// Creates the folders of `path` that are missing, each with mode 0700 (a
// folder that exists keeps its mode). False when one cannot be made.
bool MakePrivateFolders(const std::string& path);
