/*
 * Tests the run log against a file in a folder named from the process id and test name. Write
 * appends timestamped lines and trims a file that has reached its limit to the newest three
 * quarters at a line boundary, with no leftover ".tmp". ReadPage walks the file backwards from
 * newest, cutting lines into 1000-byte pieces and joining them with "\r\n", and a position
 * argument carries where the next older page starts. Search returns the newest hundred matching
 * lines within 102400 bytes, and the settings loader falls back to 100 MB for sizes outside the
 * accepted range.
 */
#include "foundation/run_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "config/run_log_settings.h"
#include "config/settings_store.h"

namespace fs = std::filesystem;

namespace {

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kmap_runlog_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same process id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "run.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  RunLog MakeLog(uint32_t size_mb = 100) { return RunLog(RunLogSettings{path_, size_mb}); }
  // Replaces the file's contents directly, bypassing RunLog.
  void WriteRaw(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  // Splits a page or search result at its line ends.
  static std::vector<std::string> Lines(const std::string& text, const std::string& sep) {
    std::vector<std::string> out;
    size_t start = 0, at;
    // Text after the last separator is dropped, so "a\r\nb" gives only "a"; pages and results must
    // end in the separator for their last line to count.
    while ((at = text.find(sep, start)) != std::string::npos) {
      out.push_back(text.substr(start, at - start));
      start = at + sep.size();
    }
    return out;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(RunLogTest, WritesTimestampedLines) {
  RunLog log = MakeLog();
  log.Write("KMapService %s", "start");
  std::ifstream in(path_);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\]  KMapService start)")))
      << line;
}

TEST_F(RunLogTest, TrimsAtTheLimitToThreeQuartersAtALineBoundary) {
  const uint64_t limit = 1 << 20;
  std::string line(99, 'a');
  std::string content;
  // Each line is one digit, 99 'a' and a line feed, 101 bytes; 10381 lines make 1048481 bytes, so
  // cutting at 1048576 leaves 95 bytes of a partial line.
  for (int i = 0; content.size() < limit; ++i) content += std::to_string(i % 10) + line + "\n";
  content.resize(limit);  // exactly at the limit, ending mid-line
  WriteRaw(content);
  RunLog log = MakeLog(1);
  log.Write("after trim");
  uint64_t size = fs::file_size(path_);
  // Three quarters of 1 MiB is 786432 bytes, plus room for the new line.
  EXPECT_LE(size, limit / 4 * 3 + 100);
  std::ifstream in(path_);
  std::string first;
  std::getline(in, first);
  // A whole line is the digit and 99 'a', so the trim began after a line feed.
  EXPECT_EQ(first.size(), 100u);  // a whole line, not a cut one
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  int64_t position = 0;
  auto page = log.ReadPage(false, 1, &position);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("after trim"), std::string::npos);

  // One byte below the limit: no trim.
  WriteRaw(std::string(limit - 1, 'b'));
  // At limit - 1 = 1048575 bytes the write only appends; the case above shows a file exactly at
  // the limit is trimmed.
  log.Write("x");
  EXPECT_GT(fs::file_size(path_), limit - 1);
}

TEST_F(RunLogTest, LoadsSizeSettingAndDefaults) {
  SettingsStore store((dir_ / "s.json").string());
  RunLogSettings s = LoadRunLogSettings(store);
  EXPECT_EQ(s.size_mb, 100u);
  EXPECT_EQ(s.path, DefaultRunLogPath());
  // -5, 0 and 2048 all fall back to 100, while 2047 is kept.
  for (int bad : {-5, 2048, 0}) {
    store.WriteInt("LogMaxSize", bad);
    EXPECT_EQ(LoadRunLogSettings(store).size_mb, 100u) << bad;
  }
  store.WriteInt("LogMaxSize", 2047);
  // 2047 << 20 is 2146435072 bytes; the unsigned long long literal keeps the shift from
  // overflowing a 32-bit int.
  EXPECT_EQ(RunLog(LoadRunLogSettings(store)).LimitBytes(), 2047ull << 20);
}

// Root logs to /var/log; any other user to the user's own state folder,
// made with its missing parents on the first write. The file is the owner's
// alone and a symbolic link put in its place is never followed.
TEST_F(RunLogTest, PrivateFileMadeWithItsFolders) {
  // The variable is saved and restored, or unset if it was absent, so only DefaultRunLogPath sees
  // the test folder.
  const char* saved = std::getenv("XDG_STATE_HOME");
  const std::string saved_value = saved ? saved : "";
  setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  const std::string default_path = DefaultRunLogPath();
  saved ? setenv("XDG_STATE_HOME", saved_value.c_str(), 1) : unsetenv("XDG_STATE_HOME");
  const std::string path = (dir_ / "state" / "karrow" / "KMapService" / "KMapService.log").string();
  // The expected default depends on the effective user id.
  EXPECT_EQ(default_path, ::geteuid() == 0 ? "/var/log/KMapService.log" : path);

  RunLog(RunLogSettings{path, 100}).Write("first");
  ASSERT_TRUE(fs::exists(path));
  // Masking with perms::all drops the special bits, leaving 0600 for the file and 0700 for the
  // created folder.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "state" / "karrow").permissions() & fs::perms::all, fs::perms::owner_all);

  const fs::path target = dir_ / "someone-elses-file";
  std::ofstream(target) << "keep\n";
  // The link takes the place of path_, which does not exist yet because the fixture cleared the
  // folder.
  fs::create_symlink(target, path_);
  RunLog log = MakeLog();
  log.Write("through the link");
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep\n") << "the link's target is left alone";
}

TEST_F(RunLogTest, PagesNewestFirstAndCutsLongLines) {
  // 2500 bytes, so it is split into 1000-byte pieces read from its end: [1500, 2500), then [500,
  // 1500), then [0, 500).
  std::string long_line = std::string(1000, 'A') + std::string(1000, 'B') + std::string(500, 'C');
  WriteRaw("first\n" + long_line + "\n" + std::string(1000, 'D') + "\nlast\n");
  RunLog log = MakeLog();
  int64_t pos = 0;
  // Three lines from the newest: "last", the D line and the newest piece of the long line; pos is
  // left at where the next older page starts.
  auto page = log.ReadPage(false, 3, &pos);
  ASSERT_TRUE(page);
  auto lines = Lines(*page, "\r\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "last");
  EXPECT_EQ(lines[1], std::string(1000, 'D'));  // exactly 1000 bytes: no empty line after it
  EXPECT_EQ(lines[2], long_line.substr(1500));  // read backwards: the newest 1000 bytes first
  // true continues from pos towards older lines; after "first" pos reaches 0.
  page = log.ReadPage(true, 10, &pos);
  lines = Lines(*page, "\r\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], long_line.substr(500, 1000));
  EXPECT_EQ(lines[1], long_line.substr(0, 500));
  EXPECT_EQ(lines[2], "first");
  EXPECT_EQ(pos, 0);
  // At position 0 an older page has no content and the result is empty.
  EXPECT_FALSE(log.ReadPage(true, 10, &pos));  // nothing older
}

TEST_F(RunLogTest, ReadsCrLfFilesAlike) {
  WriteRaw("one\r\ntwo\r\n");
  RunLog log = MakeLog();
  int64_t pos = 0;
  // CRLF line ends give the same "\r\n"-joined lines newest first; with a count of 0 this call
  // still returns both lines.
  EXPECT_EQ(*log.ReadPage(false, 0, &pos), "two\r\none\r\n");
}

TEST_F(RunLogTest, MissingOrEmptyFileGivesNothing) {
  RunLog log = MakeLog();
  int64_t pos = 0;
  // A missing file and an empty one both give an empty result.
  EXPECT_FALSE(log.ReadPage(false, 5, &pos));
  EXPECT_FALSE(log.Search("x"));
  WriteRaw("");
  EXPECT_FALSE(log.ReadPage(false, 5, &pos));
  EXPECT_FALSE(log.Search("x"));
}

TEST_F(RunLogTest, SearchReturnsTheNewestHundredMatches) {
  std::string content;
  // Odd i carry "login", 150 matches; the newest hundred run from 299 down to 299 - 2 * 99 = 101.
  for (int i = 0; i < 300; ++i)
    content += "line " + std::to_string(i) + (i % 2 ? " login ok" : " other") + "\n";
  WriteRaw(content);
  RunLog log = MakeLog();
  auto found = log.Search("login");
  ASSERT_TRUE(found);
  auto lines = Lines(*found, "\n");
  std::vector<std::string> matches;
  // Empty entries between results are skipped.
  for (auto& l : lines)
    if (!l.empty()) matches.push_back(l);
  ASSERT_EQ(matches.size(), 100u);
  EXPECT_EQ(matches.front(), "line 299 login ok");
  EXPECT_EQ(matches.back(), "line 101 login ok");
}

TEST_F(RunLogTest, SearchFindsTheOldestLineAndGetsPastHugeLines) {
  // The match sits in the middle of a 60006-byte line, so the result holds only part of it while
  // staying under the cap.
  std::string huge = std::string(30000, 'h') + "needle" + std::string(30000, 'h');
  WriteRaw("needle first\n" + huge + "\nplain\n");
  RunLog log = MakeLog();
  auto found = log.Search("needle");
  ASSERT_TRUE(found);
  EXPECT_NE(found->find("needle first"), std::string::npos);
  EXPECT_NE(found->find("hneedleh"), std::string::npos);
  EXPECT_LE(found->size(), 102400u);
}

TEST_F(RunLogTest, SearchResultNeverOverruns) {
  std::string content;
  // Each line is 9001 bytes; eleven would be 99011, so above 90000 shows the result is filled
  // close to the 102400 cap without passing it.
  for (int i = 0; i < 60; ++i) content += std::string(9000, 'k') + "\n";  // 60 matches of 9 KB do not fit
  WriteRaw(content);
  RunLog log = MakeLog();
  auto found = log.Search("k");
  ASSERT_TRUE(found);
  EXPECT_LE(found->size(), 102400u);
  EXPECT_GT(found->size(), 90000u);
}

TEST_F(RunLogTest, ClearAndRelocate) {
  RunLog log = MakeLog();
  log.Write("one");
  // Clear deletes the file; the next Write creates it again at the same path.
  EXPECT_TRUE(log.Clear());
  EXPECT_FALSE(fs::exists(path_));
  log.Write("two");
  std::string other = (dir_ / "other.log").string();
  // Relocating deletes the old file, and later writes go to the new path.
  log.Relocate(RunLogSettings{other, 100});
  EXPECT_FALSE(fs::exists(path_));  // the old file is deleted, not moved
  log.Write("three");
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
