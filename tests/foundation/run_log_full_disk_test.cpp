// The run log on a disk that fills up, on a small tmpfs of its own (mounting
// it needs root, which the test machine has): lines stay whole, a trim that
// cannot write its copy keeps the old log, and the failure is told once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "foundation/run_log.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class RunLogFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kmap_fulldisk_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0)
        << "mounting a 2 MiB tmpfs needs root: " << strerror(errno);
    mounted_ = true;
    path_ = (dir_ / "run.log").string();
    filler_ = (dir_ / "filler").string();
  }
  void TearDown() override {
    if (mounted_) umount(dir_.c_str());
    fs::remove_all(dir_);
  }

  // Fills the disk, then frees `leave` bytes again (in whole pages).
  void Fill(size_t leave = 0) {
    int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    const off_t size = lseek(fd, 0, SEEK_END);
    ASSERT_EQ(ftruncate(fd, size - off_t(std::min<size_t>(leave, size_t(size)))), 0);
    close(fd);
  }
  void FreeSpace() { fs::remove(filler_); }

  fs::path dir_;
  bool mounted_ = false;
  std::string path_, filler_;
};

TEST_F(RunLogFullDiskTest, LinesStayWholeAndTheFailureIsToldOnce) {
  RunLog log(RunLogSettings{path_, 100});
  log.Write("line 0");
  Fill();
  const std::string padding(300, 'x');
  ::testing::internal::CaptureStderr();
  // The log's last page takes some; then one line is cut short by the disk
  // and the rest find no room at all.
  for (int i = 1; i <= 40; ++i) log.Write("line %d %s", i, padding.c_str());
  const std::string while_full = ReadAll(path_);
  FreeSpace();
  log.Write("after the space came back");
  log.Write("and once more");
  const std::string told = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(while_full.empty());
  EXPECT_EQ(while_full.back(), '\n') << "the file ends on a whole line";
  EXPECT_GT(log.WriteFailures(), 0u);
  EXPECT_FALSE(log.Failing());
  const std::string text = ReadAll(path_);
  EXPECT_EQ(text.substr(0, while_full.size()), while_full);
  std::istringstream lines(text);
  const std::regex whole(
      R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\]  (line 0|line \d+ x{300}|after the space came back|and once more))");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(std::regex_match(line, whole)) << "line " << count << ": " << line;
  EXPECT_LT(count, 41) << "some lines did not fit";
  EXPECT_NE(text.find("]  after the space came back\n"), std::string::npos);
  EXPECT_EQ(Count(told, "cannot be written"), 1u) << told;
  EXPECT_EQ(Count(told, "is written again"), 1u) << told;
}

TEST_F(RunLogFullDiskTest, ATrimWithoutRoomForItsCopyKeepsTheOldLog) {
  // Over the 1 MiB limit: a trim copies the newest 768 KiB, and the disk has
  // room for all of it but its last page (the write that fails is the last
  // one, at the close).
  std::string old;
  for (int i = 0; old.size() < (1u << 20) + 1000; ++i)
    old += "[2026/01/01 00:00:00]  old line " + std::to_string(i) + std::string(60, 'o') + "\n";
  std::ofstream(path_, std::ios::binary) << old;
  Fill(768 * 1024 - 4096);
  RunLog log(RunLogSettings{path_, 1});
  ::testing::internal::CaptureStderr();
  log.Write("the newest line");
  const std::string told = ::testing::internal::GetCapturedStderr();

  const std::string text = ReadAll(path_);
  EXPECT_EQ(text.substr(0, old.size()), old) << "every old line is kept";
  EXPECT_EQ(text.substr(old.size()).find("]  the newest line\n"), 20u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_EQ(Count(told, "cannot be written (trim"), 1u) << told;

  // With room again the trim goes through and keeps the newest lines whole.
  FreeSpace();
  log.Write("after the trim");
  const std::string trimmed = ReadAll(path_);
  EXPECT_LE(trimmed.size(), 786432u + 100);
  EXPECT_EQ(trimmed.rfind("[2026/01/01 00:00:00]  old line ", 0), 0u);
  EXPECT_NE(trimmed.find("]  the newest line\n"), std::string::npos);
  EXPECT_NE(trimmed.find("]  after the trim\n"), std::string::npos);
}

}  // namespace
