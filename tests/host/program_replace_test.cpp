// Program replacement: the ELF check, the swap and its failures, and how
// the new program is started in each run mode.
#include "host/program_replace.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Reads the whole file in binary mode, so a program's bytes come back unchanged.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class ProgramReplaceTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory and a copy of the built program. The size check keeps every
  // Patched offset inside the copy.
  void SetUp() override {
    char pattern[] = "/tmp/kmap-replace-XXXXXX";
    // mkdtemp fills in the XXXXXX of the local buffer, and dir_ copies the result before the
    // buffer goes out of scope.
    dir_ = mkdtemp(pattern);
    program_ = ReadAll(KMAP_BINARY);
    ASSERT_GT(program_.size(), sizeof(Elf64_Ehdr));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The program with one byte of its ELF header changed.
  std::string Patched(size_t offset, uint8_t value) {
    // A copy, so program_ stays intact for the other cases.
    std::string copy = program_;
    copy[offset] = char(value);
    return copy;
  }

  std::string dir_, program_;
};

// IsProgramLike compares the candidate with the reference program. Text, a 10-byte prefix, and
// copies differing only in machine, ELF class or file type are all refused.
TEST_F(ProgramReplaceTest, OnlyAnElfProgramForThisMachineQualifies) {
  const struct {
    const char* what;
    std::string bytes;
    bool qualifies;
  } cases[] = {
      {"this program", program_, true},
      {"text", std::string(20000, 'x'), false},
      {"too short for a header", program_.substr(0, 10), false},
      {"another machine", Patched(offsetof(Elf64_Ehdr, e_machine), uint8_t(EM_S390)), false},
      {"another word size", Patched(EI_CLASS, ELFCLASS32), false},
      {"a relocatable object", Patched(offsetof(Elf64_Ehdr, e_type), ET_REL), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same candidate name is rewritten and truncated for each case, so no earlier bytes
    // remain.
    WriteAll(dir_ + "/candidate", c.bytes);
    EXPECT_EQ(IsProgramLike(dir_ + "/candidate", KMAP_BINARY), c.qualifies);
  }
}

TEST_F(ProgramReplaceTest, SwapMovesTheOldProgramAsideOrChangesNothing) {
  const std::string target = dir_ + "/KMapService", left_over = dir_ + "/KMapService.tmp.exe";
  // Both names are built inside the given directory: the program under KMapService, and the old
  // one kept as KMapService.tmp.exe.
  EXPECT_EQ(ProgramTarget(dir_), target);
  EXPECT_EQ(LeftOverProgram(dir_), left_over);
  std::string error;

  // Not a program: refused before anything moves.
  WriteAll(target, "old");
  WriteAll(dir_ + "/text", std::string(20000, 'x'));
  EXPECT_FALSE(SwapProgram(dir_, dir_ + "/text", &error));
  EXPECT_NE(error.find("Upgrading service fail, [" + dir_ + "/text] is inavlid"), std::string::npos);
  EXPECT_EQ(ReadAll(target), "old");

  // The old program cannot be moved aside (a directory holds the left-over
  // name): nothing changes.
  std::filesystem::copy_file(KMAP_BINARY, dir_ + "/new");
  std::filesystem::create_directories(left_over + "/busy");
  error.clear();
  EXPECT_FALSE(SwapProgram(dir_, dir_ + "/new", &error));
  EXPECT_NE(error.find("Upgrading service fail, can't replace [" + target + "]"), std::string::npos) << error;
  EXPECT_EQ(ReadAll(target), "old");
  // The new program was not consumed by the failed swap.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/new"));
  std::filesystem::remove_all(left_over);
  // A stale plain file now holds the left-over name, which the next swap has to clear.
  WriteAll(left_over, "stale");

  // A swap: the left-over of an earlier upgrade goes, the old program moves aside.
  WriteAll(target, "old");
  EXPECT_TRUE(SwapProgram(dir_, dir_ + "/new", &error)) << error;
  EXPECT_EQ(ReadAll(left_over), "old");
  // EXPECT_TRUE on == keeps a failure from printing the whole binary, as EXPECT_EQ would.
  EXPECT_TRUE(ReadAll(target) == program_);
  // The new program was moved into place, not copied.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/new"));
}

// In service mode the restart is one systemctl command given to the recorder, whose 0 counts as
// success. In application mode the program is run directly and the recorder is not called.
TEST_F(ProgramReplaceTest, RelaunchGoesThroughTheServiceManagerUnderSystemd) {
  std::vector<std::vector<std::string>> calls;
  auto recorder = [&](const std::vector<std::string>& argv) {
    calls.push_back(argv);
    return 0;
  };
  EXPECT_TRUE(RelaunchProgram(dir_ + "/KMapService", RunMode::kService, {"run"}, recorder));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{"systemctl", "--no-block", "restart", "KMapService.service"}));

  // Application mode starts the program itself, with "-i 0" after the given arguments.
  const std::string script = dir_ + "/KMapService", out = dir_ + "/args";
  // The script writes its working directory and arguments to a temporary name, then renames it, so
  // the poll below never reads a half-written file.
  WriteAll(script, "#!/bin/sh\npwd > " + out + ".tmp; echo \"$@\" >> " + out + ".tmp; mv " + out + ".tmp " +
                       out + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  EXPECT_TRUE(RelaunchProgram(script, RunMode::kApplication, {"run", "--settings", "s.json"}, recorder));
  // Still one call: application mode did not use the recorder.
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_FALSE(RelaunchProgram(dir_ + "/missing", RunMode::kApplication, {}, recorder))
      << "a failed start is noticed";
  // A nonzero result from the service-manager command makes the relaunch fail.
  EXPECT_FALSE(
      RelaunchProgram(script, RunMode::kService, {}, [](const std::vector<std::string>&) { return 1; }));
  // The started program runs apart from the test, so its output is polled for up to 300 × 10 ms =
  // 3 s.
  for (int i = 0; i < 300 && !std::filesystem::exists(out); ++i) usleep(10000);
  // The program starts in its own directory, given in canonical form, with -i 0 after the passed
  // arguments.
  EXPECT_EQ(ReadAll(out), std::filesystem::canonical(dir_).string() + "\nrun --settings s.json -i 0\n");
}

}  // namespace
