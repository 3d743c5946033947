/*
 * Runs the log subcommand: it accepts at most one of --page, --search and --clear and opens the
 * run log configured in the chosen settings file. With none of them it shows page 1. Usage errors
 * exit 2, while an empty log or a search without hits prints nothing and exits 0.
 */
#include "host/log_command.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/run_log_settings.h"
#include "config/settings_store.h"
#include "host/cli_args.h"

namespace {

constexpr int kPageLines = 100;

int Fail(const std::string& message) {
  fprintf(stderr, "KMapService log: %s\n", message.c_str());
  return 2;
}

// Page 1 is the newest 100 lines, page 2 the 100 before them, and so on.
int ShowPage(RunLog& log, long page) {
  int64_t position = 0;
  std::optional<std::string> text;
  for (long i = 1; i <= page; ++i) {
    text = log.ReadPage(i > 1, kPageLines, &position);
    if (!text) break;
  }
  if (!text) {
    // Running out before the requested page is an error only past page 1.
    if (page > 1) return Fail("there is no page " + std::to_string(page));
    return 0;  // an empty or missing log shows as empty
  }
  fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}

}  // namespace

int LogCommand(int argc, char** argv) {
  CliArgs args = ParseCliArgs(argc, argv, {"--page", "--search"}, {"--clear"});
  if (args.help) {
    fputs(
        "usage: KMapService log [--page N] [--search KEYWORD] [--clear] [--settings FILE]\n"
        "Shows the run log newest line first, 100 lines a page (page 1 is the newest),\n"
        "the newest 100 lines containing KEYWORD, or deletes the log.\n",
        stdout);
    return 0;
  }
  if (!args.error.empty()) return Fail(args.error);
  if (!args.words.empty()) return Fail("unexpected argument \"" + args.words[0] + "\"");
  // The bools add up as integers, so any two of the options together are refused.
  if (args.Has("--page") + args.Has("--search") + args.Has("--clear") > 1)
    return Fail("give one of --page, --search, --clear");
  SettingsStore store(args.SettingsPath());
  RunLog log(LoadRunLogSettings(store));
  if (args.Has("--clear")) {
    if (!log.Clear()) return Fail("cannot delete " + log.path());
    return 0;
  }
  if (args.Has("--search")) {
    const std::string& keyword = args.options["--search"];
    if (keyword.empty()) return Fail("the keyword cannot be empty");
    std::optional<std::string> found = log.Search(keyword);
    // A search without hits prints nothing and still exits 0.
    if (found) fwrite(found->data(), 1, found->size(), stdout);
    return 0;
  }
  long page = 1;
  if (args.Has("--page")) {
    char* end = nullptr;
    // Base 10 only. An empty value parses to 0 and "2x" leaves `end` on "x", so both are refused.
    page = strtol(args.options["--page"].c_str(), &end, 10);
    // The upper bound caps the number of sequential reads ShowPage makes.
    if (*end || page < 1 || page > 1000000) return Fail("--page takes a page number from 1");
  }
  return ShowPage(log, page);
}
