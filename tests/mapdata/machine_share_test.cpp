// Sizing the map data from the part of the machine the process may use.
#include "mapdata/machine_share.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "mapdata/map_data_thread.h"

namespace {

TEST(MachineShare, DefaultTileCacheIsASixteenthOfMemoryWithinItsBounds) {
  const uint64_t mb = uint64_t(1) << 20, gb = uint64_t(1) << 30;
  const struct {
    uint64_t memory;
    size_t cache;
  } cases[] = {
      {0, kMinDefaultTileCacheBytes},         // nothing readable
      {128 * mb, kMinDefaultTileCacheBytes},  // 8 MB would be below the floor
      {256 * mb, 16 * mb},
      {2 * gb, 128 * mb},
      {24 * gb, size_t(1536) * mb},
      {64 * gb, kMaxDefaultTileCacheBytes},
      {1024 * gb, kMaxDefaultTileCacheBytes},
  };
  for (const auto& c : cases) EXPECT_EQ(TileCacheBytesForMemory(c.memory), c.cache) << c.memory;
  EXPECT_GT(UsableMemoryBytes(), 0u);
  EXPECT_EQ(DefaultTileCacheBytes(), TileCacheBytesForMemory(UsableMemoryBytes()));
}

// A process pinned to one core (taskset, a cpuset) sizes its threads for
// one core, whatever the machine has.
TEST(MachineShare, UsableCoresFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCores(), CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  int pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = UsableCores();
  }).join();
  EXPECT_EQ(pinned, 1);
}

TEST(MachineShare, CacheSettingsReachTheTileCache) {
  MapDataThread maps;
  const struct {
    int32_t mb;
    size_t bytes;
  } cases[] = {{-1, DefaultTileCacheBytes()}, {0, 0}, {5, size_t(5) << 20}, {-7, DefaultTileCacheBytes()}};
  for (const auto& c : cases) {
    maps.SetCacheSizes(c.mb, 0);
    EXPECT_EQ(maps.tile_cache().capacity(), c.bytes) << c.mb;
  }
}

}  // namespace
