#include "host/cli_args.h"

#include <algorithm>

#include "config/settings_store.h"

std::string CliArgs::SettingsPath() const {
  auto it = options.find("--settings");
  return it != options.end() ? it->second : SettingsStore::DefaultPath();
}

CliArgs ParseCliArgs(int argc, char** argv, const std::vector<std::string>& valued,
                     const std::vector<std::string>& flags) {
  CliArgs args;
  auto known = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      args.help = true;
    } else if (arg == "--settings" || known(valued, arg)) {
      if (i + 1 >= argc) {
        args.error = "option " + arg + " needs a value";
        return args;
      }
      args.options[arg] = argv[++i];
    } else if (known(flags, arg)) {
      args.options[arg] = "";
    } else if (arg.size() > 1 && arg[0] == '-') {
      args.error = "unknown option " + arg;
      return args;
    } else {
      args.words.push_back(arg);
    }
  }
  return args;
}
