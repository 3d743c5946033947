// Reading a password for an operator's command without putting it on the
// command line, where every local user can read it in /proc/*/cmdline and
// it stays in the shell's history.
#pragma once
#include <optional>
#include <string>

// From a terminal: asks on stderr with `prompt`, echo off, and a second time
// to confirm. From a pipe or file: the first line (without its LF or CR LF).
// Nothing (and `*error` set) when nothing could be read or the two entries
// differ. The text is not checked further.
std::optional<std::string> ReadPassword(const std::string& prompt, std::string* error);
