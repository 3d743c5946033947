// The one door to the service manager: every `systemctl` call of the service
// control goes through a Systemctl runner, so tests swap in a fake where no
// systemd runs.
#pragma once
#include <functional>
#include <string>
#include <vector>

struct SystemctlResult {
  int status = -1;     // exit status; -1 when systemctl could not be run at all
  std::string output;  // standard output
};

// Runs `systemctl` with `args` (without the program name itself).
using Systemctl = std::function<SystemctlResult(const std::vector<std::string>& args)>;

// The real runner: spawns systemctl from PATH and collects its output.
SystemctlResult RunSystemctl(const std::vector<std::string>& args);
