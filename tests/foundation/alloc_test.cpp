// The logging allocator: a failed reallocation keeps the old block and logs.
#include "foundation/alloc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "foundation/diag_log.h"

namespace {

TEST(Alloc, FailedReallocKeepsOldBlockAndLogs) {
  auto dir = std::filesystem::temp_directory_path() / ("kmap_alloc_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string log = (dir / "diag.txt").string();
  SetDiagLogPath(log);
  char* block = static_cast<char*>(KmMalloc(16));
  ASSERT_NE(block, nullptr);
  strcpy(block, "still here");
  // An impossible size fails without touching the old block.
  EXPECT_EQ(KmRealloc(block, size_t(1) << 62), nullptr);
  EXPECT_STREQ(block, "still here");
  KmFree(block);
  KmFree(nullptr);
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\]  MemAllocError,size=\d+,relloc=1)")))
      << line;
  std::getline(in, line);
  EXPECT_EQ(line, "");  // the format's own line feed leaves an empty line
  std::filesystem::remove_all(dir);
}

}  // namespace
