/*
 * Splits a subcommand's arguments into positional words and an option map, checking each option
 * against the caller's lists of valued options and flags. The first argument that cannot be read
 * stops the parse and leaves its message in `error`.
 */
#include "host/cli_args.h"

#include <algorithm>

#include "config/settings_store.h"

std::string CliArgs::SettingsPath() const {
  auto it = options.find("--settings");
  // An explicit "--settings=" stores an empty value, which is found here and returned as an empty
  // path instead of the default.
  return it != options.end() ? it->second : SettingsStore::DefaultPath();
}

namespace {

// "-1" is a value (config set ListenPort -1 must reach the range check), not an option.
bool IsNegativeNumber(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' && arg.find_first_not_of("0123456789", 1) == std::string::npos;
}

}  // namespace

CliArgs ParseCliArgs(int argc, char** argv, const std::vector<std::string>& valued,
                     const std::vector<std::string>& flags) {
  CliArgs args;
  auto known = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  // Starts at 1 because callers pass argv shifted so that index 0 holds the subcommand name.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // "--opt=value" is "--opt value" in one word.
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      const std::string name = arg.substr(0, equals);
      if (name != "--settings" && !known(valued, name)) {
        args.error = known(flags, name) ? "option " + name + " takes no value" : "unknown option " + name;
        return args;
      }
      // A repeated option overwrites the earlier value in the map, so the last one wins.
      args.options[name] = arg.substr(equals + 1);
      continue;
    }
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
    } else if (arg.size() > 1 && arg[0] == '-' && !IsNegativeNumber(arg)) {
      args.error = "unknown option " + arg;
      return args;
    } else {
      args.words.push_back(arg);
    }
  }
  return args;
}
