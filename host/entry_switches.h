// The two switches of a user-started process, searched anywhere on its
// command line: "-i N" (started by an installation or an upgrade: N = 1
// reinstall and start the service, other non-zero N just clean up, 0 clean
// up and start the server at once) and "-t" (probe the listening port once
// the console is up). They are the other half of the program replacement:
// the left-over program file is removed here.
#pragma once
#include <functional>
#include <string>
#include <vector>

struct EntrySwitches {
  bool install = false;     // "-i" occurs
  int install_number = 0;   // read from the third character after the hyphen; not a number gives 0
  bool port_probe = false;  // "-t" occurs
};

// Looks through `words` joined by blanks as one command line. The value of
// an option listed in `valued_options` (a path, a port) is left out, so a
// file name that happens to hold "-i" is not taken for the switch.
EntrySwitches FindEntrySwitches(const std::vector<std::string>& words,
                                const std::vector<std::string>& valued_options);

// Deletes `path` up to `attempts` times, calling `wait` between tries, until
// it is gone. True when it is gone.
bool RemoveLeftOver(const std::string& path, int attempts, const std::function<void()>& wait);
