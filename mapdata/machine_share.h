// How much of the machine the map data takes when the operator does not say:
// the reader threads and the plain tile cache are sized from what this
// process may actually use, not from the machine's totals, so a server
// pinned to a core or run under a memory limit is not oversized.
//
// Usable cores: foundation/usable_cores.h.
// Usable memory: the physical memory, or the memory limit of the process's
// control group (cgroup v2 memory.max of its own group or the root, else v1
// memory.limit_in_bytes) when that is lower.
// Default tile cache: a sixteenth of the usable memory, at least 16 MB and
// at most 4 GB (24 GB of memory gives 1.5 GB, some 75,000 tiles of 20 KB);
// the rest stays for connections, the database and the kernel's page cache
// that holds the stores' files.
//
// Thread rule: every function is safe to call from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/usable_cores.h"

// 0 when nothing can be read.
uint64_t UsableMemoryBytes();

constexpr size_t kMinDefaultTileCacheBytes = size_t(16) << 20;
constexpr size_t kMaxDefaultTileCacheBytes = size_t(4) << 30;

// The default cache for `memory_bytes` of usable memory (the minimum when 0).
size_t TileCacheBytesForMemory(uint64_t memory_bytes);
// TileCacheBytesForMemory(UsableMemoryBytes()).
size_t DefaultTileCacheBytes();
