// The attachment upload folder on a disk that fills up, on a small tmpfs of
// its own (mounting it needs root, which the test machine has): writes that
// fail are refused, counted, and told once until a write works again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "db/attachment_spool.h"

namespace fs = std::filesystem;

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class AttachmentSpoolFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kmap_spoolfull_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0)
        << "mounting a 1 MiB tmpfs needs root: " << strerror(errno);
    mounted_ = true;
    filler_ = (dir_ / "filler").string();
  }
  void TearDown() override {
    if (mounted_) umount(dir_.c_str());
    fs::remove_all(dir_);
  }

  void Fill() {
    int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    close(fd);
  }

  fs::path dir_;
  bool mounted_ = false;
  std::string filler_;
};

TEST_F(AttachmentSpoolFullDiskTest, FailedWritesAreCountedAndToldOnceUntilTheyClear) {
  AttachmentSpool spool((dir_ / "atta").string());
  ASSERT_TRUE(spool.Prepare());
  const std::vector<uint8_t> piece(16384, 'p');
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(spool.WritePiece(1, 0, piece.data(), piece.size(), true));
  EXPECT_EQ(spool.TakeNotice(), "");  // nothing to tell while writes work
  Fill();
  EXPECT_FALSE(spool.Claim(2, 77));
  EXPECT_FALSE(spool.WritePiece(2, 0, piece.data(), piece.size(), true));
  EXPECT_FALSE(spool.WritePiece(1, uint32_t(piece.size()), piece.data(), piece.size(), false));
  EXPECT_TRUE(spool.Failing());
  EXPECT_EQ(spool.WriteFailures(), 3u);
  const std::string failing = spool.TakeNotice();
  EXPECT_NE(failing.find("Attachment uploads cannot be written to " + (dir_ / "atta").string()),
            std::string::npos)
      << failing;
  EXPECT_NE(failing.find("No space left on device"), std::string::npos) << failing;
  EXPECT_EQ(spool.TakeNotice(), "") << "taken once";
  fs::remove(filler_);
  EXPECT_TRUE(spool.Claim(2, 77));
  EXPECT_TRUE(spool.WritePiece(2, 0, piece.data(), piece.size(), true));
  const std::string told = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(spool.Failing());
  EXPECT_EQ(spool.WriteFailures(), 3u);
  EXPECT_EQ(spool.TakeNotice(), "Attachment uploads are written to " + (dir_ / "atta").string() +
                                    " again (3 write(s) failed meanwhile)");
  EXPECT_EQ(Count(told, "KMapService: Attachment uploads cannot be written"), 1u) << told;
  EXPECT_EQ(Count(told, "KMapService: Attachment uploads are written to"), 1u) << told;
  // A later piece whose file has gone is the upload's own fault, not a failing disk.
  EXPECT_FALSE(spool.WritePiece(3, 100, piece.data(), piece.size(), false));
  EXPECT_FALSE(spool.Failing());
}

}  // namespace
