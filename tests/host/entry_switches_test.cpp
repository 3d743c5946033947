// The "-i N" and "-t" switches of a user-started process.
#include "host/entry_switches.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(EntrySwitches, FoundAnywhereOnTheCommandLine) {
  struct Case {
    std::vector<std::string> words;
    bool install;
    int number;
    bool probe;
  } cases[] = {
      {{}, false, 0, false},
      {{"-i", "1"}, true, 1, false},
      {{"-i", "2"}, true, 2, false},
      {{"-i", "0", "-t"}, true, 0, true},
      {{"-i", "x"}, true, 0, false},  // not a number: as 0
      {{"-i"}, true, 0, false},
      {{"-t"}, false, 0, true},
      {{"--no-open", "a-tb"}, false, 0, true},                // inside another word counts
      {{"--settings", "/tmp/x-i1/s.json"}, false, 0, false},  // an option's value does not
      {{"--port", "8080", "-i", "1"}, true, 1, false},
  };
  for (const Case& c : cases) {
    EntrySwitches found = FindEntrySwitches(c.words, {"--settings", "--port"});
    std::string line;
    for (auto& w : c.words) line += w + " ";
    EXPECT_EQ(found.install, c.install) << line;
    EXPECT_EQ(found.install_number, c.number) << line;
    EXPECT_EQ(found.port_probe, c.probe) << line;
  }
}

TEST(RemoveLeftOver, TriesUntilTheFileIsGone) {
  const fs::path dir = fs::temp_directory_path() / ("kmap_leftover_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  int waits = 0;
  auto wait = [&waits] { ++waits; };

  const fs::path file = dir / "KMapService.tmp.exe";
  std::ofstream(file) << "old program";
  EXPECT_TRUE(RemoveLeftOver(file.string(), 10, wait));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(waits, 0);

  EXPECT_TRUE(RemoveLeftOver(file.string(), 10, wait));  // nothing there at all

  // A non-empty directory cannot be unlinked: every attempt fails.
  fs::create_directories(file / "busy");
  EXPECT_FALSE(RemoveLeftOver(file.string(), 10, wait));
  EXPECT_EQ(waits, 9);
  fs::remove_all(dir);
}
