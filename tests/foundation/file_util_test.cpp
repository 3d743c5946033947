/*
 * Tests for the file helpers, each in a fresh private directory made by mkdtemp and removed
 * afterwards. ReadFile returns the byte count and a buffer followed by kReadFilePadding zero
 * bytes, which the caller frees with KmFree. The other helpers report failure by -1 or false on
 * missing files, directories, existing targets or absent parents rather than changing anything on
 * disk.
 */
#include "foundation/file_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/alloc.h"

namespace {

namespace fs = std::filesystem;

// A private directory for each test, removed afterwards.
class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing six X's in place, so it needs the string's writable buffer; a
    // null return stops SetUp and the test body does not run.
    std::string pattern = (fs::temp_directory_path() / "kmap_file_util_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static void Put(const std::string& path, const std::string& content) {
    // The temporary stream is closed at the end of the statement, and binary mode writes embedded
    // NULs and line ends byte for byte.
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The braced empty iterator is the end-of-stream iterator, so this reads the whole file.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(FileUtilTest, ReadFileAppendsZeroPadding) {
  // The three contents are ordinary, empty and one with a NUL in the middle; the last shows the
  // length comes from the return value, not from the first zero byte.
  for (const std::string& content : {std::string("abc"), std::string(), std::string("a\0b", 3)}) {
    std::string path = Path("data.bin");
    Put(path, content);
    char* data = nullptr;
    ASSERT_EQ(ReadFile(path.c_str(), &data), int64_t(content.size()));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, content.size()), content);
    // Even for empty content the buffer is non-null and holds only the padding.
    for (size_t i = 0; i < kReadFilePadding; ++i) ASSERT_EQ(data[content.size() + i], '\0') << i;
    KmFree(data);
  }
  // A non-null sentinel shows that a failed read sets the pointer back to null.
  char* data = reinterpret_cast<char*>(1);
  EXPECT_EQ(ReadFile(Path("missing").c_str(), &data), -1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(ReadFile(dir_.c_str(), &data), -1);
}

TEST_F(FileUtilTest, FileSizeOfFilesOnly) {
  Put(Path("five"), "12345");
  EXPECT_EQ(FileSize(Path("five").c_str()), 5);
  Put(Path("empty"), "");
  EXPECT_EQ(FileSize(Path("empty").c_str()), 0);
  EXPECT_EQ(FileSize(Path("missing").c_str()), -1);
  EXPECT_EQ(FileSize(dir_.c_str()), -1);
}

TEST_F(FileUtilTest, WriteFileCreatesAndTruncates) {
  std::string path = Path("out.txt");
  // 19 is the length of "a longer first text"; without truncation the second write would leave
  // "shortger first text".
  ASSERT_TRUE(WriteFile(path.c_str(), "a longer first text", 19));
  ASSERT_TRUE(WriteFile(path.c_str(), "short", 5));
  EXPECT_EQ(Get(path), "short");
  // Missing parent folders are not created.
  EXPECT_FALSE(WriteFile(Path("no/such/dir/out.txt").c_str(), "x", 1));
}

TEST_F(FileUtilTest, RenameRefusesAnExistingTarget) {
  std::string from = Path("from"), to = Path("to");
  Put(from, "new");
  Put(to, "old");
  EXPECT_FALSE(RenameFile(from.c_str(), to.c_str()));
  EXPECT_EQ(Get(from), "new");
  EXPECT_EQ(Get(to), "old");

  ASSERT_TRUE(DeleteFile(to.c_str()));
  // A second delete fails because the file is already gone.
  EXPECT_FALSE(DeleteFile(to.c_str()));
  EXPECT_TRUE(RenameFile(from.c_str(), to.c_str()));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(Get(to), "new");
  EXPECT_FALSE(RenameFile(from.c_str(), Path("other").c_str()));  // source gone
}

TEST_F(FileUtilTest, MakeDirectoriesCreatesTheWholePath) {
  std::string nested = Path("a/b/c");
  EXPECT_TRUE(MakeDirectories(nested.c_str()));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(MakeDirectories(nested.c_str()));  // already there
  Put(Path("file"), "x");
  // Both a path through a regular file and a regular file at the target count as failure.
  EXPECT_FALSE(MakeDirectories(Path("file/sub").c_str()));
  EXPECT_FALSE(MakeDirectories(Path("file").c_str()));
  EXPECT_FALSE(MakeDirectories(""));
}

TEST_F(FileUtilTest, Utf8PathsWorkUnchanged) {
  std::string path = Path("地图.txt");
  FILE* file = OpenFile(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fputs("内容", file);
  fclose(file);
  // Each of the two characters is three bytes in UTF-8, giving 6.
  EXPECT_EQ(FileSize(path.c_str()), 6);
  EXPECT_EQ(OpenFile(Path("missing").c_str(), "rb"), nullptr);
}

TEST(ProgramDirectory, HoldsTheRunningExecutable) {
  std::string directory = ProgramDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_LT(directory.size(), kProgramDirectorySize);
  // On Linux /proc/self/exe links to the running executable, so its folder must match.
  EXPECT_EQ(fs::path(directory), fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_TRUE(fs::exists(fs::path(directory) / "foundation_tests"));
}

}  // namespace
