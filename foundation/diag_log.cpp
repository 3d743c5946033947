/*
 * Holds the diagnostic log's level mask and path, and appends timestamped lines to that path. The
 * mask is a lone atomic that is checked before any locking. The path sits in a lazily built state
 * object that is never freed and is guarded by an EventLock. Each WriteLog reopens, appends and
 * closes the file under that lock, so a new path takes effect at the next line.
 */
#include "foundation/diag_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "foundation/event_lock.h"

namespace {

std::atomic<uint32_t> g_mask{kLogError};

struct DiagLogState {
  EventLock lock;
  std::string path;  // empty: off
};

// Checked and stored under the caller's hold of the log lock.
bool StorePath(DiagLogState& state, const std::string& path) {
  // An empty path is accepted and stored, which turns the log off; only a non-empty path that does
  // not start with '/' is refused.
  if (!path.empty() && path[0] != '/') {
    fprintf(stderr,
            "KMapService: the diagnostic log path \"%s\" is not absolute; the diagnostic log stays off\n",
            path.c_str());
    state.path.clear();
    return false;
  }
  state.path = path;
  return true;
}

const char* EnvironmentPath() {
  const char* env = std::getenv(kDiagLogEnvironment);
  return env ? env : "";
}

DiagLogState& State() {
  // Built on first use by any function here, so the environment is read then and again only
  // through SetDiagLogPathFromEnvironment.
  static DiagLogState* state = [] {
    auto* fresh = new DiagLogState;  // never destroyed: threads may log during exit
    StorePath(*fresh, EnvironmentPath());
    return fresh;
  }();
  return *state;
}

// Owner-only when created; O_NOFOLLOW refuses a symbolic link in the last
// component, so the lines cannot be steered into another file.
FILE* OpenPrivateForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "a");
  if (!file) ::close(fd);
  return file;
}

}  // namespace

void FormatLogTimestamp(char* out, size_t size) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  snprintf(out, size, "[%04d/%02d/%02d %02d:%02d:%02d]  ", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void WriteLog(uint32_t level, const char* format, ...) {
  // Checked before locking or formatting; e.g. under the default mask 1, a kLogInfo (0x10) call
  // shares no bit and returns here.
  if ((level & g_mask.load(std::memory_order_relaxed)) == 0) return;
  DiagLogState& state = State();
  EventLockGuard guard(state.lock);
  if (state.path.empty()) return;
  FILE* file = OpenPrivateForAppend(state.path);
  if (!file) return;
  char stamp[64];
  FormatLogTimestamp(stamp, sizeof stamp);
  fputs(stamp, file);
  va_list args;
  va_start(args, format);
  vfprintf(file, format, args);
  va_end(args);
  fputc('\n', file);
  fclose(file);
}

void SetLogMask(uint32_t mask) {
  g_mask.store(mask, std::memory_order_relaxed);
}
uint32_t GetLogMask() {
  return g_mask.load(std::memory_order_relaxed);
}

bool SetDiagLogPath(const std::string& path) {
  DiagLogState& state = State();
  EventLockGuard guard(state.lock);
  return StorePath(state, path);
}

std::string GetDiagLogPath() {
  DiagLogState& state = State();
  EventLockGuard guard(state.lock);
  return state.path;
}

bool SetDiagLogPathFromEnvironment() {
  return SetDiagLogPath(EnvironmentPath());
}
