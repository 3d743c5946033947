#include "foundation/diag_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "foundation/event_lock.h"

namespace {

std::atomic<uint32_t> g_mask{kLogError};

struct DiagLogState {
  EventLock lock;
  std::string path;
  DiagLogState() {
    const char* env = std::getenv("KMAP_DIAG_LOG");
    path = (env && *env) ? env : "e:/KMapService.txt";
  }
};

DiagLogState& State() {
  static DiagLogState state;
  return state;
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
  if ((level & g_mask.load(std::memory_order_relaxed)) == 0) return;
  DiagLogState& state = State();
  EventLockGuard guard(state.lock);
  FILE* file = fopen(state.path.c_str(), "a");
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

void SetLogMask(uint32_t mask) { g_mask.store(mask, std::memory_order_relaxed); }
uint32_t GetLogMask() { return g_mask.load(std::memory_order_relaxed); }

void SetDiagLogPath(const std::string& path) {
  DiagLogState& state = State();
  EventLockGuard guard(state.lock);
  state.path = path;
}

std::string GetDiagLogPath() {
  DiagLogState& state = State();
  EventLockGuard guard(state.lock);
  return state.path;
}
