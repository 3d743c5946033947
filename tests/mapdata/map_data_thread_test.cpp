// The map-data thread: mailbox round trips, start and stop, and the tile
// requests 281 and 711 answered through it.
#include "mapdata/map_data_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mapdata/map_alias.h"
#include "mapdata/tile_store_writer.h"
#include "mapdata_fixture.h"
#include "tests/foundation/wait_until.h"

namespace {

class MapDataThreadTest : public MapDataTest {
 protected:
  void SetUp() override {
    MapDataTest::SetUp();
    TileStoreWriter writer(dir_.string(), 101, MakeTileStoreKey(kDefaultTileStoreKey), 4096);  // internal 1
    std::string error;
    for (int x = 0; x < 4; ++x) {
      auto bytes = TileBytes(x, 1, 3, 3000 + size_t(x));
      ASSERT_TRUE(writer.Put(x, 1, 3, bytes.data(), bytes.size(), 0, &error)) << error;
    }
    ASSERT_TRUE(writer.Put(5, 5, 3, nullptr, 0, 0, &error)) << error;  // an empty tile
    auto srtm = TileBytes(7, 8, 10, 900);
    TileStoreWriter elevation(dir_.string(), 10, MakeTileStoreKey(kDefaultTileStoreKey),
                              1024);  // internal 19
    ASSERT_TRUE(elevation.Put(7, 8, 10, srtm.data(), srtm.size(), 0, &error)) << error;
    ASSERT_TRUE(writer.Finish(&error) && elevation.Finish(&error)) << error;
  }

  bool IsTile(const TileData& tile, int x, int y, int z, size_t length) {
    auto expect = TileBytes(x, y, z, length);
    return tile.length() == int(length) && memcmp(tile.data(), expect.data(), length) == 0;
  }
};

TEST_F(MapDataThreadTest, NotRunningAnswersAtOnceWithoutData) {
  MapDataThread thread;
  EXPECT_EQ(thread.running(), 0);
  EXPECT_EQ(thread.RequestTile(0, 1, 3, 1).length(), 0);
  EXPECT_EQ(thread.PostMapCommand(kMapCmdWake, nullptr), -1);  // never started: no one to answer
  thread.Stop();                                               // stopping a thread that never ran
  EXPECT_EQ(thread.running(), 0);
  thread.Start("", kDefaultTileStoreKey);  // no map-data path: nothing starts
  EXPECT_EQ(thread.running(), 0);
  EXPECT_EQ(thread.RequestTile(0, 1, 3, 1).length(), 0);
}

TEST_F(MapDataThreadTest, RoundTripsStopAndRestart) {
  MapDataThread thread;
  for (int cycle = 0; cycle < 3; ++cycle) {
    thread.Start(dir_.string(), kDefaultTileStoreKey);
    ASSERT_EQ(thread.running(), 1);
    EXPECT_EQ(thread.PostMapCommand(kMapCmdWake, nullptr), 1);
    for (int x = 0; x < 4; ++x)
      EXPECT_TRUE(IsTile(thread.RequestTile(x, 1, 3, 1), x, 1, 3, 3000 + size_t(x)));
    EXPECT_EQ(thread.RequestTile(9, 9, 3, 1).length(), 0);   // absent
    EXPECT_EQ(thread.RequestTile(5, 5, 3, 1).length(), 0);   // empty blob
    EXPECT_EQ(thread.RequestTile(0, 0, 12, 1).length(), 0);  // no store
    MapTileRequest raw;
    raw.x = 9;
    raw.y = 9;
    raw.z = 3;
    raw.internal_map = 1;
    EXPECT_EQ(thread.PostMapCommand(kMapCmdGetTile, &raw), 1);
    EXPECT_EQ(raw.length, -2);  // the store's own answer travels back unchanged
    thread.Stop();
    EXPECT_EQ(thread.running(), -1);
    EXPECT_EQ(thread.RequestTile(0, 1, 3, 1).length(), 0);
    EXPECT_EQ(thread.PostMapCommand(kMapCmdWake, nullptr), -1);
  }
}

// The hand-over without waiting: the caller returns at once, completions
// follow on a reader (in request order with one reader); none runs after
// Stop, and none is accepted while the thread is not running.
TEST_F(MapDataThreadTest, AsyncRequestsCompleteInOrderOffTheCallersThread) {
  MapDataThread thread;
  thread.SetReaders(1);
  EXPECT_FALSE(thread.RequestTileAsync(0, 1, 3, 1, [](TileData) {})) << "not running";
  thread.Start(dir_.string(), kDefaultTileStoreKey);
  std::mutex lock;
  std::condition_variable done;
  std::vector<int> order;
  std::vector<bool> whole;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  for (int x = 0; x < 4; ++x) {
    ASSERT_TRUE(thread.RequestTileAsync(x, 1, 3, 1, [&, x](TileData tile) {
      if (std::this_thread::get_id() == caller) on_caller = true;
      std::lock_guard<std::mutex> guard(lock);
      order.push_back(x);
      whole.push_back(IsTile(tile, x, 1, 3, 3000 + size_t(x)));
      done.notify_all();
    }));
  }
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(5), [&] { return order.size() == 4; }));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(whole, (std::vector<bool>{true, true, true, true}));
  EXPECT_FALSE(on_caller);
  thread.Stop();
  EXPECT_FALSE(thread.RequestTileAsync(0, 1, 3, 1, [](TileData) {})) << "stopped";
  thread.Start(dir_.string(), kDefaultTileStoreKey);
  std::atomic<int> again{0};
  ASSERT_TRUE(thread.RequestTileAsync(0, 1, 3, 1, [&](TileData tile) { again = tile.length(); }));
  WaitUntil([&] { return again != 0; });
  EXPECT_EQ(again.load(), 3000) << "a restarted thread takes requests again";
}

// Several readers at once, each with stores of its own, and the plain tile
// cache between them and the stores: every answer is the right tile, popular
// tiles come from the cache, and a restart or a rebuilt map table empties it.
TEST_F(MapDataThreadTest, ReadersShareThePlainTileCache) {
  MapDataThread thread;
  thread.SetReaders(4);
  thread.SetTileCacheBytes(1 << 20);
  thread.Start(dir_.string(), kDefaultTileStoreKey);
  std::atomic<int> left{400}, wrong{0}, absent{0};
  for (int i = 0; i < 400; ++i) {
    int x = i % 5;  // x 4 has no tile
    ASSERT_TRUE(thread.RequestTileAsync(x, 1, 3, 1, [&, x](TileData tile) {
      if (x == 4 ? !tile.empty() : !IsTile(tile, x, 1, 3, 3000 + size_t(x))) ++wrong;
      if (tile.empty()) ++absent;
      --left;
    }));
  }
  WaitUntil([&] { return left == 0; });
  ASSERT_EQ(left, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(absent, 80);
  EXPECT_EQ(thread.tile_cache().count(), 4u) << "absent tiles are not kept";
  EXPECT_GE(thread.tile_cache().hits(), 300u) << "each reader reads a tile from its store at most once";

  thread.StoresChanged();
  EXPECT_EQ(thread.tile_cache().count(), 0u);
  std::atomic<int> length{0};
  ASSERT_TRUE(thread.RequestTileAsync(0, 1, 3, 1, [&](TileData tile) { length = tile.length(); }));
  WaitUntil([&] { return length != 0; });
  EXPECT_EQ(thread.tile_cache().count(), 1u);
  thread.Stop();
  EXPECT_EQ(thread.tile_cache().count(), 0u) << "a stop empties the cache";
}

// A stop answers the requests no reader has taken without a tile (their
// connections wait paused for an answer), before Stop returns.
TEST_F(MapDataThreadTest, StopAnswersWaitingRequestsWithoutATile) {
  MapDataThread thread;
  thread.SetReaders(1);
  thread.Start(dir_.string(), kDefaultTileStoreKey);
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false, release = false, first_done = false;
  ASSERT_TRUE(thread.RequestTileAsync(0, 1, 3, 1, [&](TileData tile) {
    std::unique_lock<std::mutex> guard(lock);
    holding = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });  // holds the only reader
    first_done = tile.length() == 3000;
  }));
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return holding; });
  }
  std::atomic<int> answered{0}, with_tile{0};
  auto count = [&](TileData tile) {
    ++answered;
    if (!tile.empty()) ++with_tile;
  };
  int queued = 0;
  for (; queued < 5; ++queued) ASSERT_TRUE(thread.RequestTileAsync(1, 1, 3, 1, count));
  std::thread stopper([&] { thread.Stop(); });
  while (thread.RequestTileAsync(1, 1, 3, 1, count)) ++queued;  // until the stop refuses requests
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stop reaches the readers
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  changed.notify_all();
  stopper.join();
  EXPECT_TRUE(first_done);
  EXPECT_EQ(answered, queued);
  EXPECT_EQ(with_tile, 0);
}

TEST_F(MapDataThreadTest, StartWhileRunningKeepsTheThread) {
  MapDataThread thread;
  thread.Start(dir_.string(), kDefaultTileStoreKey);
  thread.Start(Path("elsewhere"), kDefaultTileStoreKey);
  EXPECT_TRUE(IsTile(thread.RequestTile(0, 1, 3, 1), 0, 1, 3, 3000));
}

TEST_F(MapDataThreadTest, RequestsFromManyThreadsDuringRestarts) {
  // Requests race with stops and starts: each answer is the right tile or
  // no tile, and nothing hangs.
  MapDataThread thread;
  thread.Start(dir_.string(), kDefaultTileStoreKey);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      while (!stop) {
        int x = c;
        TileData tile = thread.RequestTile(x, 1, 3, 1);
        if (tile.length() == 0) continue;
        if (IsTile(tile, x, 1, 3, 3000 + size_t(x))) {
          ++served;
        } else {
          ++wrong;
        }
      }
    });
  }
  for (int cycle = 0; cycle < 20; ++cycle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    thread.Stop();
    thread.Start(dir_.string(), kDefaultTileStoreKey);
  }
  // Requests are served again after the last restart.
  const int before = served;
  EXPECT_TRUE(WaitUntil([&] { return served > before; }));
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(served, 0);
  EXPECT_EQ(thread.running(), 1);
}

TEST_F(MapDataThreadTest, TileRequestsThroughTheThread) {
  MapDataThread thread;
  thread.Start(dir_.string(), kDefaultTileStoreKey);

  // Map 101 is internal map 1, read from directory 101.
  TileData tile = thread.RequestTile(2, 1, 3, MapNumberToInternal(101));
  ASSERT_EQ(tile.length(), 3002);
  auto expect = TileBytes(2, 1, 3, 3002);
  EXPECT_EQ(memcmp(tile.data(), expect.data(), expect.size()), 0);

  // Elevation selector 0 reads the SRTM3 store (internal 19, directory 010).
  TileData elevation = thread.RequestTile(7, 8, 10, ElevationSourceToInternal(0));
  ASSERT_EQ(elevation.length(), 900);
  expect = TileBytes(7, 8, 10, 900);
  EXPECT_EQ(memcmp(elevation.data(), expect.data(), 900), 0);
}

}  // namespace
