// The small option parser shared by the operator's subcommands: positional
// words, `--settings FILE`, `--help`, and flags with or without a value.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

struct CliArgs {
  std::vector<std::string> words;              // positional arguments in order
  std::map<std::string, std::string> options;  // "--page" -> "2"; flags map to ""
  bool help = false;
  std::string error;  // set when the line cannot be read

  bool Has(const std::string& option) const { return options.count(option) > 0; }
  // The settings file: --settings, else the default location.
  std::string SettingsPath() const;
};

// `valued` lists the options that take a value, `flags` those that do not;
// "--settings" is always valued and "--help"/"-h" always known.
CliArgs ParseCliArgs(int argc, char** argv, const std::vector<std::string>& valued,
                     const std::vector<std::string>& flags);
