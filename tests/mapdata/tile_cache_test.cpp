// The plain tile cache: its bound, its least-recently-used order, and what
// it refuses to keep.
#include "mapdata/tile_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "foundation/alloc.h"

namespace {

TileData MakeTile(int length, uint8_t fill) {
  if (length <= 0) return TileData();
  auto* bytes = static_cast<uint8_t*>(KmMalloc(size_t(length)));
  memset(bytes, fill, size_t(length));
  return TileData(bytes, length);
}

constexpr size_t kCost = 1000 + TileCache::kEntryOverhead;

TEST(TileCacheTest, KeepsTilesByMapAndIdAndSharesTheirBytes) {
  TileCache cache(1 << 20);
  TileData tile = MakeTile(1000, 7);
  cache.Insert(1, 42, tile);
  TileData found = cache.Find(1, 42);
  EXPECT_EQ(found.data(), tile.data()) << "a hit shares the bytes, it does not copy them";
  EXPECT_EQ(found.length(), 1000);
  EXPECT_TRUE(cache.Find(2, 42).empty()) << "the same id of another map (ids above zoom 24 carry no map)";
  EXPECT_TRUE(cache.Find(1, 43).empty());
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.misses(), 2u);
  EXPECT_EQ(cache.bytes(), kCost);
}

TEST(TileCacheTest, EvictsTheLeastRecentlyUsedWithinTheBound) {
  TileCache cache(3 * kCost, 1);
  for (int id = 1; id <= 3; ++id) cache.Insert(1, id, MakeTile(1000, uint8_t(id)));
  EXPECT_FALSE(cache.Find(1, 1).empty());  // 1 is now the most recent; 2 the oldest
  cache.Insert(1, 4, MakeTile(1000, 4));
  EXPECT_TRUE(cache.Find(1, 2).empty());
  for (int id : {1, 3, 4}) EXPECT_FALSE(cache.Find(1, id).empty()) << id;
  EXPECT_EQ(cache.count(), 3u);
  EXPECT_LE(cache.bytes(), 3 * kCost);

  cache.SetCapacity(kCost);  // shrinking evicts at once, oldest first
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_FALSE(cache.Find(1, 4).empty());
}

TEST(TileCacheTest, RefusesWhatItCannotOrNeedNotKeep) {
  struct Case {
    const char* what;
    size_t capacity;
    int length;
  };
  const Case cases[] = {
      {"no tile", 1 << 20, 0},
      {"cache switched off", 0, 1000},
      {"larger than a shard's share", 16 * 2000, 3000},
  };
  for (const Case& c : cases) {
    TileCache cache(c.capacity);
    cache.Insert(1, 1, MakeTile(c.length, 1));
    EXPECT_EQ(cache.count(), 0u) << c.what;
    EXPECT_TRUE(cache.Find(1, 1).empty()) << c.what;
  }
}

TEST(TileCacheTest, ClearEmptiesEveryShard) {
  TileCache cache(1 << 22);
  for (int id = 0; id < 200; ++id) cache.Insert(id % 3, id, MakeTile(500, 1));
  EXPECT_EQ(cache.count(), 200u);
  cache.Clear();
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_TRUE(cache.Find(0, 0).empty());
}

// A tile read from a store before a Clear (the store may have been replaced
// since) is refused; one read after it is kept.
TEST(TileCacheTest, TilesReadBeforeAClearAreNotKept) {
  TileCache cache(1 << 22);
  const uint64_t before = cache.generation();
  cache.Clear();
  EXPECT_NE(cache.generation(), before);
  cache.Insert(1, 7, MakeTile(500, 1), before);
  EXPECT_TRUE(cache.Find(1, 7).empty());
  cache.Insert(1, 7, MakeTile(500, 2), cache.generation());
  EXPECT_EQ(cache.Find(1, 7).data()[0], 2);
}

// Readers on several threads insert and find the same hot tiles while the
// bound keeps evicting: every hit is whole and the bound holds.
TEST(TileCacheTest, ManyThreadsStayWithinTheBound) {
  const size_t capacity = 64 * kCost;
  TileCache cache(capacity, 4);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // Mostly a few hot tiles, now and then one of many cold ones.
        int id = i % 4 == 0 ? (i * 7 + t) % 300 : (i + t) % 8;
        TileData tile = cache.Find(1, id);
        if (tile.empty()) {
          cache.Insert(1, id, MakeTile(1000, uint8_t(id)));
        } else if (tile.length() != 1000 || tile.data()[999] != uint8_t(id)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(cache.bytes(), capacity);
  EXPECT_GT(cache.hits(), 0u);
}

}  // namespace
