// The diagnostic log's file: off unless an absolute path is set, and private
// (owner-only, appended, never through a symbolic link).
#include "foundation/diag_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scoped_env.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private folder that is also the working directory for the test, so a
// relative path would land in it; "e:" is there so that the path the log
// once defaulted to could be created.
class DiagLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log reads its environment once, at first use; have that happen
    // here, not inside a test's capture of standard error.
    GetDiagLogPath();
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("kmap_diag_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "e:");
    fs::current_path(dir_);
  }
  void TearDown() override {
    SetDiagLogPath("");
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // Every regular file under the test's folder.
  std::vector<std::string> Files() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    return files;
  }

  fs::path old_cwd_, dir_;
};

TEST_F(DiagLogTest, OffWithoutAPath) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    ScopedEnv env;
    env.Set(kDiagLogEnvironment, value);
    EXPECT_TRUE(SetDiagLogPathFromEnvironment());
    EXPECT_EQ(GetDiagLogPath(), "");
    WriteLog(kLogError, "nowhere %d", 1);
    EXPECT_TRUE(Files().empty()) << Files()[0];
  }
}

TEST_F(DiagLogTest, RelativePathIsRefusedOnceOnStderr) {
  for (const char* path : {"e:/KMapService.txt", "diag.txt", "./diag.txt", "e:/../diag.txt"}) {
    SCOPED_TRACE(path);
    for (bool from_environment : {true, false}) {
      ScopedEnv env;
      env.Set(kDiagLogEnvironment, path);
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(from_environment ? SetDiagLogPathFromEnvironment() : SetDiagLogPath(path));
      WriteLog(kLogError, "nowhere %d", 1);
      WriteLog(kLogError, "nowhere %d", 2);
      std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(GetDiagLogPath(), "");
      EXPECT_TRUE(Files().empty()) << Files()[0];
      EXPECT_NE(said.find(std::string("\"") + path + "\" is not absolute"), std::string::npos) << said;
      EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    }
  }
}

TEST_F(DiagLogTest, AbsolutePathFromTheEnvironmentIsCreatedPrivate) {
  const fs::path log = dir_ / "diag.txt";
  const mode_t old_mask = umask(0);  // the mode comes from the open, not the umask
  ScopedEnv env;
  env.Set(kDiagLogEnvironment, log.c_str());
  EXPECT_TRUE(SetDiagLogPathFromEnvironment());
  EXPECT_EQ(GetDiagLogPath(), log.string());
  WriteLog(kLogError, "first");
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  WriteLog(kLogError, "second");
  std::string text = Read(log);
  EXPECT_NE(text.find("]  first\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]  second\n"), std::string::npos) << "appended: " << text;
}

TEST_F(DiagLogTest, SymbolicLinkIsNotFollowed) {
  const fs::path victim = dir_ / "victim.txt", missing = dir_ / "would-be-created.txt";
  std::ofstream(victim) << "keep\n";
  const struct {
    const char* what;
    fs::path target;
  } cases[] = {{"to an existing file", victim}, {"dangling", missing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path link = dir_ / "link.txt";
    fs::remove(link);
    fs::create_symlink(c.target, link);
    ASSERT_TRUE(SetDiagLogPath(link.string()));
    WriteLog(kLogError, "steered");
    EXPECT_EQ(Read(victim), "keep\n");
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// The level mask and whole lines under concurrent writers.
TEST(WriteLog, MaskFiltersAndConcurrentLinesStayWhole) {
  auto dir = std::filesystem::temp_directory_path() / ("kmap_log_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string log = (dir / "diag.txt").string();
  SetDiagLogPath(log);
  WriteLog(kLogInfo, "hidden %d", 1);
  WriteLog(kLogSql, "hidden %d", 2);
  EXPECT_FALSE(std::filesystem::exists(log));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        WriteLog(kLogError, "thread=%d,line=%d,%s", t, i, std::string(100, 'x').c_str());
    });
  for (auto& th : threads) th.join();
  std::ifstream in(log);
  std::regex whole(R"(\[[^\]]+\]  thread=\d,line=\d+,x{100})");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
  EXPECT_EQ(lines, 800);
  std::filesystem::remove_all(dir);
}

}  // namespace
