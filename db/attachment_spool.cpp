/*
 * Keeps upload pieces and owner records as files in one folder, and opens each file relative to a
 * descriptor that OpenFolder takes anew on every call. A folder that has been replaced by a
 * symbolic link is therefore refused rather than followed. WritePiece and Claim report every
 * outcome through Noted, which feeds the FailureNotice and builds an operator message only when
 * the failing state changes. ReadAll, Owner, Remove and Exists fail quietly with an empty or false
 * result. FolderLock holds an flock on its own folder descriptor until it is destroyed.
 */
#include "db/attachment_spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/diag_log.h"

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// The id as decimal text, e.g. oid 42 names the file "42" and its owner record "42.owner"; a
// negative id keeps its minus sign.
std::string FileName(int64_t oid) {
  return std::to_string(static_cast<long long>(oid));
}

std::string OwnerFileName(int64_t oid) {
  return FileName(oid) + ".owner";
}

// A user id as the owner record holds it: decimal digits, at most 20 bytes.
constexpr size_t kOwnerTextMax = 24;

// Closes a descriptor when it goes out of scope.
struct Fd {
  // A negative value means nothing to close, so a failed open can be wrapped directly.
  int fd;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Creates each missing directory above `path` with the private mode.
void MakeParents(const std::string& path) {
  // The search starts at index 1 so the leading slash is skipped: "/a/b/c" creates "/a" and then
  // "/a/b", and Prepare creates the last component. mkdir errors are ignored here; Prepare's own
  // mkdir and fstat catch a parent that could not be made.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), kFolderMode);
}

}  // namespace

int AttachmentSpool::OpenFolder() const {
  // An unset folder gives -1, so every caller handles it like a failed open.
  if (folder_.empty()) return -1;
  // O_NOFOLLOW fails when the last component is a symbolic link, and O_DIRECTORY fails on anything
  // that is not a directory.
  return open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

AttachmentSpool::FolderLock::FolderLock(const AttachmentSpool& spool) : fd_(spool.OpenFolder()) {
  if (fd_ >= 0) {
    // Retries only after an interruption by a signal; any other flock error leaves the descriptor
    // open without the lock.
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

AttachmentSpool::FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

bool AttachmentSpool::Prepare() {
  // Only an absolute path is accepted; MakeParents also depends on the leading slash.
  if (folder_.empty() || folder_[0] != '/') {
    WriteLog(kLogError, "AttachmentSpool::Prepare,no usable folder,'%s'", folder_.c_str());
    return false;
  }
  MakeParents(folder_);
  // EEXIST passes, so an existing folder is accepted here and is checked next through its opened
  // descriptor.
  if (mkdir(folder_.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    WriteLog(kLogError, "AttachmentSpool::Prepare,mkdir %s failed,errno=%d", folder_.c_str(), errno);
    return false;
  }
  Fd dir(OpenFolder());
  struct stat st;
  if (dir.fd < 0 || fstat(dir.fd, &st) != 0) {
    WriteLog(kLogError, "AttachmentSpool::Prepare,%s is no directory of its own,errno=%d", folder_.c_str(),
             errno);
    return false;
  }
  // Compared with the effective uid, the identity the process creates files as.
  if (st.st_uid != geteuid()) {
    WriteLog(kLogError, "AttachmentSpool::Prepare,%s belongs to uid %u", folder_.c_str(),
             unsigned(st.st_uid));
    return false;
  }
  // Partial files are users' data: nobody else may list or open them.
  if ((st.st_mode & 077) != 0 && fchmod(dir.fd, kFolderMode) != 0) return false;
  return true;
}

bool AttachmentSpool::WritePiece(int64_t oid, uint32_t offset, const uint8_t* data, size_t length,
                                 bool fresh) {
  Fd dir(OpenFolder());
  if (dir.fd < 0) return Noted(false, "open the folder", errno);
  // Only the first piece creates or truncates the file. A later piece opens without O_CREAT, so a
  // lost file makes the open fail rather than start a new file.
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_CREAT | O_TRUNC : 0);
  Fd file(openat(dir.fd, FileName(oid).c_str(), flags, kFileMode));
  // A later piece whose file is gone is the upload's fault, not the disk's.
  if (file.fd < 0 && !fresh && errno == ENOENT) return false;
  if (file.fd < 0) return Noted(false, "create a piece file", errno);
  for (size_t done = 0; done < length;) {
    // pwrite may write less than asked, so the loop resumes at `done`. E.g. 4096 bytes at offset
    // 8192 written as 1000 and then 3096 bytes land at 8192 and 9192.
    ssize_t n = pwrite(file.fd, data + done, length - done, off_t(offset) + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Noted(false, "write a piece", errno);
    // A write of zero bytes is reported as a full disk, which also keeps the loop from spinning.
    if (n == 0) return Noted(false, "write a piece", ENOSPC);
    done += size_t(n);
  }
  // Success goes through Noted as well, so the first write that works after failures is reported.
  return Noted(true, nullptr);
}

bool AttachmentSpool::Noted(bool ok, const char* what, int error) {
  // kNone returns before any message, so a run of failures, or of successes, is told only once.
  switch (notice_.Note(ok)) {
    case FailureNotice::Change::kNone:
      return ok;
    case FailureNotice::Change::kStartedFailing:
      untaken_notice_ = "Attachment uploads cannot be written to " + folder_ + " (" + what + ": " +
                        strerror(error) + "); uploads are refused until they can";
      break;
    case FailureNotice::Change::kCleared:
      untaken_notice_ = "Attachment uploads are written to " + folder_ + " again (" +
                        std::to_string(notice_.Failures()) + " write(s) failed meanwhile)";
      break;
  }
  // The message stays in untaken_notice_ until TakeNotice; a later change overwrites one that has
  // not been taken.
  fprintf(stderr, "KMapService: %s\n", untaken_notice_.c_str());
  WriteLog(kLogError, "AttachmentSpool,%s", untaken_notice_.c_str());
  return ok;
}

std::optional<std::vector<uint8_t>> AttachmentSpool::ReadAll(int64_t oid, size_t size) {
  Fd dir(OpenFolder());
  if (dir.fd < 0) return std::nullopt;
  Fd file(openat(dir.fd, FileName(oid).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  // The size must match exactly, so a file still missing its tail, or one that is longer, gives
  // nullopt. A non-regular file is refused as well.
  if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) != size)
    return std::nullopt;
  std::vector<uint8_t> bytes(size);
  for (size_t done = 0; done < size;) {
    ssize_t n = pread(file.fd, bytes.data() + done, size - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the file shrank during the read; like an error, it gives nullopt.
    if (n <= 0) return std::nullopt;
    done += size_t(n);
  }
  return bytes;
}

bool AttachmentSpool::Claim(int64_t oid, int64_t owner) {
  Fd dir(OpenFolder());
  if (dir.fd < 0) return Noted(false, "open the folder", errno);
  // O_TRUNC makes the new owner replace any earlier record.
  Fd file(openat(dir.fd, OwnerFileName(oid).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                 kFileMode));
  if (file.fd < 0) return Noted(false, "create an owner record", errno);
  const std::string text = std::to_string(static_cast<long long>(owner));
  const ssize_t n = write(file.fd, text.data(), text.size());
  // A short write sets no errno, so it is reported as ENOSPC.
  if (n != ssize_t(text.size())) return Noted(false, "write an owner record", n < 0 ? errno : ENOSPC);
  return Noted(true, nullptr);
}

std::optional<int64_t> AttachmentSpool::Owner(int64_t oid) {
  Fd dir(OpenFolder());
  if (dir.fd < 0) return std::nullopt;
  Fd file(openat(dir.fd, OwnerFileName(oid).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  char text[kOwnerTextMax + 1] = {};
  // At most 24 bytes are read into a zeroed buffer one byte longer, so strtoll always finds a
  // terminator.
  const ssize_t n = read(file.fd, text, kOwnerTextMax);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long owner = std::strtoll(text, &end, 10);
  // All the bytes read must be digits. E.g. "42" ends at text+2 and is accepted, but "42\n" stops
  // at the newline and is refused. errno catches overflow.
  if (errno != 0 || end != text + n) return std::nullopt;
  return int64_t(owner);
}

void AttachmentSpool::Remove(int64_t oid) {
  Fd dir(OpenFolder());
  if (dir.fd < 0) return;
  // Results are ignored, so a file that is already missing is no error.
  unlinkat(dir.fd, FileName(oid).c_str(), 0);
  unlinkat(dir.fd, OwnerFileName(oid).c_str(), 0);
}

bool AttachmentSpool::Exists(int64_t oid) {
  Fd dir(OpenFolder());
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a symbolic link of that name count as existing too.
  return dir.fd >= 0 && fstatat(dir.fd, FileName(oid).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}
