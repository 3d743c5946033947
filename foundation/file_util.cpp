/*
 * Wraps POSIX calls for whole-file reads and writes, no-replace renames, directory creation and
 * the executable's folder. Each routine turns away null paths up front and reports failure as -1,
 * false, null or an empty string. ReadFile returns a KmMalloc block that the caller releases with
 * KmFree.
 */
#include "foundation/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/alloc.h"

namespace {

// Closes a descriptor on every way out of a function.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

FILE* OpenFile(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  return fopen(path, mode);
}

int64_t FileSize(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return int64_t(st.st_size);
}

int64_t ReadFile(const char* path, char** data) {
  *data = nullptr;
  if (!path) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Placed right after the open so that every early return below closes the descriptor.
  FdCloser closer(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  size_t size = size_t(st.st_size);
  char* buffer = static_cast<char*>(KmMalloc(size + kReadFilePadding));
  if (!buffer) return -1;
  // A file that shrinks while it is read yields what was there; one that
  // grows yields its size at the start.
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, buffer + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      KmFree(buffer);
      return -1;
    }
    if (got == 0) break;
    done += size_t(got);
  }
  // Zeroes the padding and, if the file shrank, the unread tail; e.g. with size 100 and 80 bytes
  // read, bytes 80 through 599 are zeroed.
  memset(buffer + done, 0, size + kReadFilePadding - done);
  *data = buffer;
  return int64_t(done);
}

bool WriteFile(const char* path, const void* data, size_t size) {
  if (!path || (!data && size > 0)) return false;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data, size);
  // close runs even after a failed write, and a failing close also makes the result false.
  return close(fd) == 0 && ok;
}

bool DeleteFile(const char* path) {
  return path && unlink(path) == 0;
}

bool RenameFile(const char* from, const char* to) {
  if (!from || !to) return false;
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  // EINVAL or ENOSYS means the flag or the call is not supported here; any other error, such as
  // EEXIST, ends the attempt.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace flag: link refuses an existing
  // target just the same, then the old name goes.
  if (link(from, to) != 0) return false;
  if (unlink(from) != 0) {
    // Removes the new link so that a failed rename leaves only the old name.
    unlink(to);
    return false;
  }
  return true;
}

bool MakeDirectories(const char* path) {
  if (!path || !*path) return false;
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return std::filesystem::is_directory(path, error);
}

std::string ProgramDirectory() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  std::string directory = exe.parent_path().string();
  // The +1 keeps room for a terminator, so with 256 the longest folder accepted is 255 characters.
  if (directory.size() + 1 > kProgramDirectorySize) return {};
  return directory;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = write(fd, next, size);
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot repeat without progress.
    if (written <= 0) return false;
    next += written;
    size -= size_t(written);
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  return WriteAll(fd, text.data(), text.size());
}
