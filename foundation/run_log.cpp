#include "foundation/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/alloc.h"
#include "foundation/diag_log.h"
#include "foundation/state_folder.h"

namespace {

constexpr int kDefaultPageLines = 100;
constexpr size_t kMaxLineBytes = 1000;  // longer lines come out in pieces
constexpr int64_t kSearchChunk = 10240;
constexpr size_t kSearchResultBytes = 102400;
constexpr int kMaxSearchMatches = 100;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The log is the service's private file: created owner-only, and never
// opened through a symbolic link that someone else could have put in its
// place. `mode` is "rb", "a" or "wb".
File Open(const std::string& path, const char* mode) {
  int flags = O_CLOEXEC | O_NOFOLLOW;
  if (mode[0] == 'a')
    flags |= O_WRONLY | O_CREAT | O_APPEND;
  else if (mode[0] == 'w')
    flags |= O_WRONLY | O_CREAT | O_TRUNC;
  else
    flags |= O_RDONLY;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return File();
  FILE* f = fdopen(fd, mode);
  if (!f) ::close(fd);
  return File(f);
}

int OpenForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool WriteWhole(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    length -= size_t(n);
  }
  return true;
}

// The rename of a trim reaches the disk with its folder.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

int64_t FileSize(FILE* f) {
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  return ftello(f);
}

int64_t FileSize(const std::string& path) {
  File f = Open(path, "rb");
  return f ? FileSize(f.get()) : -1;
}

// Where reading backwards starts: before the final line break, if any.
int64_t ScanEnd(FILE* f) {
  int64_t size = FileSize(f);
  if (size <= 0) return size;
  fseeko(f, size - 1, SEEK_SET);
  return fgetc(f) == '\n' ? size - 1 : size;
}

}  // namespace

std::string DefaultRunLogPath() {
  // A unit with LogsDirectory= names the folder systemd made for its user.
  const std::string logs = FirstSystemdDirectory("LOGS_DIRECTORY");
  if (!logs.empty()) return logs + "/KMapService.log";
  if (::geteuid() == 0) return "/var/log/KMapService.log";
  // Never a fixed name in the shared temporary folder, where another user
  // could create it first; the state folder is the user's own.
  std::string state = ServiceStateDirectory();
  return state.empty() ? "KMapService.log" : state + "/KMapService.log";
}

RunLog::RunLog(RunLogSettings settings) : settings_(std::move(settings)) {}

std::string RunLog::path() const {
  EventLockGuard guard(lock_);
  return settings_.path;
}

uint64_t RunLog::LimitBytes() const {
  return uint64_t(settings_.size_mb) << 20;
}

void RunLog::Write(const char* format, ...) {
  char stack[2048];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(stack, sizeof stack, format, args);
  va_end(args);
  std::string message;
  if (n >= int(sizeof stack)) {
    message.resize(size_t(n) + 1);
    va_start(args, format);
    vsnprintf(message.data(), message.size(), format, args);
    va_end(args);
    message.resize(size_t(n));
  } else {
    message = n > 0 ? stack : "";
  }
  TrimIfFull();
  Append(message.c_str());
}

// Keeps the newest three quarters of the limit, starting at a line boundary.
// The copy replaces the log only once it is wholly on disk: written, synced
// and closed without an error. Otherwise the old log stays as it was and the
// copy goes, so a full disk never costs the newest lines.
void RunLog::TrimIfFull() {
  std::string path = this->path();
  int64_t size = FileSize(path);
  uint64_t limit = LimitBytes();
  if (size < 0 || uint64_t(size) < limit) return;
  size_t keep = size_t(limit / 4 * 3);
  char* buffer = static_cast<char*>(KmMalloc(keep + 100));
  if (!buffer) return;
  size_t got = 0;
  {
    EventLockGuard guard(lock_);
    File f = Open(path, "rb");
    if (!f) {
      KmFree(buffer);
      return;
    }
    int64_t end = FileSize(f.get());
    fseeko(f.get(), std::max<int64_t>(0, end - int64_t(keep)), SEEK_SET);
    got = fread(buffer, 1, keep, f.get());
  }
  char* start = static_cast<char*>(memchr(buffer, '\n', got));
  start = start ? start + 1 : buffer + got;
  std::string tmp = path + ".tmp";
  remove(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (!WriteWhole(fd, start, size_t(buffer + got - start)) || ::fsync(fd) != 0) error = errno ? errno : EIO;
    if (::close(fd) != 0 && !error) error = errno;
  }
  KmFree(buffer);
  if (error) {
    ::unlink(tmp.c_str());
    NoteWrite(false, error, "trim");
    return;
  }
  EventLockGuard guard(lock_);
  // rename replaces the old log in one step: a reader sees the old or the new file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    NoteWrite(false, errno, "trim");
    ::unlink(tmp.c_str());
    return;
  }
  SyncFolder(FolderOf(path));
}

// One write per line, so that lines of two writers (this process and the
// console's) never interleave; a short write (the disk filled up during it)
// is cut back, so the file always ends with a whole line and the next line
// starts on its own.
void RunLog::Append(const char* message) {
  EventLockGuard guard(lock_);
  int fd = OpenForAppend(settings_.path);
  // The default folder may not exist yet on a first run.
  if (fd < 0 && errno == ENOENT && MakePrivateFolders(FolderOf(settings_.path)))
    fd = OpenForAppend(settings_.path);
  if (fd < 0) {
    NoteWrite(false, errno, "open");
    return;
  }
  char stamp[64];
  FormatLogTimestamp(stamp, sizeof stamp);
  std::string line = std::string(stamp) + message + "\n";
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int error = n < 0 ? errno : ENOSPC;
  if (n != ssize_t(line.size())) {
    if (n > 0) {
      // With O_APPEND the offset is now just past the piece written.
      const off_t end = ::lseek(fd, 0, SEEK_CUR);
      const int cut = end >= n ? ::ftruncate(fd, end - n) : -1;
      static_cast<void>(cut);  // a cut that fails leaves a piece; the next line still starts anew
    }
    ::close(fd);
    NoteWrite(false, error, "write");
    return;
  }
  ::close(fd);
  NoteWrite(true, 0, nullptr);
}

// A failure is told once, on standard error (the journal under systemd), and
// counted for /metrics; the first success afterwards says that it cleared.
void RunLog::NoteWrite(bool ok, int error, const char* what) {
  if (ok) {
    if (failing_.exchange(false))
      fprintf(stderr,
              "KMapService: the run log %s is written again (%llu line(s) or trim(s) failed meanwhile)\n",
              settings_.path.c_str(), static_cast<unsigned long long>(failures_.load()));
    return;
  }
  failures_.fetch_add(1);
  if (!failing_.exchange(true))
    fprintf(stderr,
            "KMapService: the run log %s cannot be written (%s: %s); its lines are lost until it can\n",
            settings_.path.c_str(), what, strerror(error));
}

std::optional<std::string> RunLog::ReadPage(bool continued, int lines, int64_t* position) {
  if (continued && *position <= 0) return std::nullopt;
  if (lines <= 0) lines = kDefaultPageLines;
  EventLockGuard guard(lock_);
  File f = Open(settings_.path, "rb");
  if (!f) return std::nullopt;
  int64_t pos = continued ? std::min(*position, FileSize(f.get())) : ScanEnd(f.get());
  if (pos <= 0) return std::nullopt;
  // Read everything this page can need at once instead of a byte per call.
  int64_t window_start = std::max<int64_t>(0, pos - int64_t(lines) * int64_t(kMaxLineBytes + 2));
  std::vector<char> window(size_t(pos - window_start));
  fseeko(f.get(), window_start, SEEK_SET);
  if (fread(window.data(), 1, window.size(), f.get()) != window.size()) return std::nullopt;
  auto byte_before = [&](int64_t p) { return window[size_t(p - 1 - window_start)]; };

  std::string page;
  for (int line = 0; line < lines && pos > 0; ++line) {
    std::string text;
    int64_t line_end = pos;
    while (true) {
      if (pos == window_start) {
        if (pos == 0 || line == 0) break;  // file start, or a piece of a line full of CRs
        pos = line_end;                    // the window ended inside this line: leave it for the next page
        *position = pos;
        return page;
      }
      char c = byte_before(pos);
      --pos;
      if (c == '\r') continue;
      if (c == '\n') break;
      text.push_back(c);
      if (text.size() == kMaxLineBytes) {
        // A cut at exactly the line's start must not produce an empty line.
        if (pos > window_start && byte_before(pos) == '\n') --pos;
        break;
      }
    }
    std::reverse(text.begin(), text.end());
    page += text;
    page += "\r\n";
  }
  *position = pos;
  return page;
}

std::optional<std::string> RunLog::Search(const std::string& keyword) {
  File f = Open(path(), "rb");
  if (!f) return std::nullopt;
  int64_t scan_end = ScanEnd(f.get());
  if (scan_end <= 0) return std::nullopt;
  std::string result;
  int matches = 0;
  std::vector<char> chunk;
  // A match is the line with the line feed in front of it and one behind.
  auto take = [&](const char* begin, const char* end) {
    std::string_view line(begin, size_t(end - begin));
    if (line.find(keyword) == std::string_view::npos) return true;
    if (result.size() + line.size() + 2 > kSearchResultBytes) return false;  // full: drop, never overrun
    result += '\n';
    result += line;
    result += '\n';
    return ++matches < kMaxSearchMatches;
  };
  while (scan_end > 0) {
    int64_t chunk_start = std::max<int64_t>(0, scan_end - kSearchChunk);
    chunk.resize(size_t(scan_end - chunk_start));
    fseeko(f.get(), chunk_start, SEEK_SET);
    if (fread(chunk.data(), 1, chunk.size(), f.get()) != chunk.size()) break;
    const char* base = chunk.data();
    const char* cut = base + chunk.size();
    for (const char* p = cut; p-- > base;) {
      if (*p != '\n') continue;
      if (!take(p + 1, cut)) return result;
      cut = p;
    }
    if (chunk_start == 0) {
      take(base, cut);  // the oldest line, from the file's first byte
      break;
    }
    if (cut == base + chunk.size()) {
      // A line longer than the chunk: test this piece on its own and go on,
      // keeping keyword-length bytes of overlap so a match across the cut is
      // still found.
      if (!take(base, cut)) return result;
      int64_t overlap = std::min<int64_t>(int64_t(keyword.size()) - 1, int64_t(chunk.size()) - 1);
      scan_end = chunk_start + std::max<int64_t>(0, overlap);
    } else {
      scan_end = chunk_start + (cut - base);
    }
  }
  return result;
}

bool RunLog::Clear() {
  EventLockGuard guard(lock_);
  return remove(settings_.path.c_str()) == 0;
}

void RunLog::Reload(RunLogSettings settings) {
  EventLockGuard guard(lock_);
  settings_ = std::move(settings);
}

void RunLog::Relocate(RunLogSettings settings) {
  EventLockGuard guard(lock_);
  remove(settings_.path.c_str());
  settings_ = std::move(settings);
}
