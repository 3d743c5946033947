#include "mapdata/machine_share.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// The number in the first line of `path`; 0 when it is missing or not a
// number ("max" in cgroup v2 means no limit).
uint64_t ReadLimit(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  unsigned long long value = 0;
  if (fscanf(f, "%llu", &value) != 1) value = 0;
  fclose(f);
  return value;
}

// The process's own cgroup v2 folder ("0::/system.slice/x.service" in
// /proc/self/cgroup), where a service's memory.max lies; empty when unknown.
std::string OwnCgroupFolder() {
  FILE* f = fopen("/proc/self/cgroup", "r");
  if (!f) return {};
  char line[4096];
  std::string folder;
  while (fgets(line, sizeof line, f)) {
    std::string text(line);
    if (text.rfind("0::", 0) != 0) continue;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    folder = "/sys/fs/cgroup" + text.substr(3);
  }
  fclose(f);
  return folder;
}

}  // namespace

uint64_t UsableMemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  uint64_t memory = pages > 0 && page_size > 0 ? uint64_t(pages) * uint64_t(page_size) : 0;
  const std::string own = OwnCgroupFolder();
  for (const std::string& path :
       {own.empty() ? std::string() : own + "/memory.max", std::string("/sys/fs/cgroup/memory.max"),
        std::string("/sys/fs/cgroup/memory/memory.limit_in_bytes")}) {
    uint64_t limit = path.empty() ? 0 : ReadLimit(path.c_str());
    if (limit > 0 && (memory == 0 || limit < memory)) memory = limit;
  }
  return memory;
}

size_t TileCacheBytesForMemory(uint64_t memory_bytes) {
  return size_t(
      std::clamp<uint64_t>(memory_bytes / 16, kMinDefaultTileCacheBytes, kMaxDefaultTileCacheBytes));
}

size_t DefaultTileCacheBytes() {
  return TileCacheBytesForMemory(UsableMemoryBytes());
}
