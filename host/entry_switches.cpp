/*
 * Finds the install and port-probe switches by a text search over the command line joined by
 * blanks, with the values of valued options left out. It also deletes a left-over file, retrying
 * with a caller-supplied wait between tries.
 */
#include "host/entry_switches.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

EntrySwitches FindEntrySwitches(const std::vector<std::string>& words,
                                const std::vector<std::string>& valued_options) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    line += words[i] + " ";
    // Skipping `i` drops only the value word; the option name itself stays in the searched text.
    if (std::find(valued_options.begin(), valued_options.end(), words[i]) != valued_options.end()) ++i;
  }
  EntrySwitches found;
  // This is a plain substring search, so "-i" inside any kept word is found as well.
  const size_t install_at = line.find("-i");
  if (install_at != std::string::npos) {
    found.install = true;
    // The +3 steps over "-i" and its blank, so "-i 5 " gives atoi("5 ") = 5. A trailing "-i " puts
    // number_at at the end, so the number stays 0.
    const size_t number_at = install_at + 3;
    if (number_at < line.size()) found.install_number = atoi(line.c_str() + number_at);
  }
  found.port_probe = line.find("-t") != std::string::npos;
  return found;
}

bool RemoveLeftOver(const std::string& path, int attempts, const std::function<void()>& wait) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // ENOENT counts as removed. access() then confirms the file is really gone before success is
    // returned.
    if (unlink(path.c_str()) == 0 || errno == ENOENT) {
      if (access(path.c_str(), F_OK) != 0) return true;
    }
    // No wait follows the last attempt; the final access() decides the result.
    if (attempt + 1 < attempts) wait();
  }
  return access(path.c_str(), F_OK) != 0;
}
