// The tile reader pool on its own: every request comes back once, to the
// finisher it named, with its own tile; batches keep queue order and their
// bound; many submitters at once, many times over; stores that fail; and
// what Stop does with requests still waiting.
#include "mapdata/tile_reader_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "mapdata/tile_naming.h"
#include "mapdata/tile_store_key.h"
#include "mapdata/tile_store_writer.h"
#include "mapdata_fixture.h"

namespace {

using std::chrono::seconds;

constexpr int32_t kMap = 101;  // internal map 1
constexpr int32_t kInternalMap = 1;
constexpr int32_t kY = 7, kZ = 9;
constexpr int kStoredTiles = 20;  // x 0..19 are stored, with x * 97 + 1 bytes

size_t StoredLength(int32_t x) {
  return size_t(x) * 97 + 1;
}

// What finishers saw: per request id, how often, with which tile, through
// which finisher and on which thread; and every batch in the order handed.
class Sink {
 public:
  struct Seen {
    int times = 0;
    std::vector<uint8_t> tile;
    int finisher = 0;
    std::thread::id thread;
  };

  void Record(TileBatch& batch, int finisher);

  // Waits until `count` requests have come back, at most `limit`.
  bool WaitFor(size_t count, seconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return finished_ >= count; });
  }
  std::map<int, Seen> seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }
  std::vector<std::vector<int>> batches() {
    std::lock_guard<std::mutex> guard(lock_);
    return batches_;
  }

  // A gate the first request through FinishGated waits at, so that the test
  // can fill the queue behind a busy reader.
  void HoldNextGated() { hold_ = true; }
  bool WaitUntilHeld(seconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return held_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      hold_ = false;
    }
    changed_.notify_all();
  }
  void WaitAtGate() {
    std::unique_lock<std::mutex> guard(lock_);
    if (!hold_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !hold_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<int, Seen> seen_;
  std::vector<std::vector<int>> batches_;
  size_t finished_ = 0;
  bool hold_ = false;
  bool held_ = false;
};

struct Request : TileTicket {
  Request(Sink* s, int request_id, int32_t x, int32_t y = kY)
      : TileTicket(TileQuery{x, y, kZ, kInternalMap}), sink(s), id(request_id) {}
  Sink* sink;
  int id;
};

void Sink::Record(TileBatch& batch, int finisher) {
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& ticket : batch) {
      auto& request = static_cast<Request&>(*ticket);
      Seen& s = seen_[request.id];
      ++s.times;
      s.tile.assign(request.tile.data(), request.tile.data() + request.tile.length());
      s.finisher = finisher;
      s.thread = std::this_thread::get_id();
      ids.push_back(request.id);
    }
    batches_.push_back(ids);
    finished_ += batch.size();
  }
  changed_.notify_all();
}

Sink* SinkOf(TileBatch& batch) {
  return static_cast<Request&>(*batch.front()).sink;
}
void FinishA(TileBatch& batch) {
  SinkOf(batch)->Record(batch, 1);
}
void FinishB(TileBatch& batch) {
  SinkOf(batch)->Record(batch, 2);
}
void FinishGated(TileBatch& batch) {
  SinkOf(batch)->WaitAtGate();
  SinkOf(batch)->Record(batch, 3);
}

class TileReaderPoolTest : public MapDataTest {
 protected:
  void SetUp() override {
    MapDataTest::SetUp();
    TileStoreWriter writer(dir_.string(), kMap, MakeTileStoreKey(kDefaultTileStoreKey), 4096);
    std::string error;
    for (int32_t x = 0; x < kStoredTiles; ++x) {
      auto bytes = TileBytes(x, kY, kZ, StoredLength(x));
      ASSERT_TRUE(writer.Put(x, kY, kZ, bytes.data(), bytes.size(), 1700000000, &error)) << error;
    }
    ASSERT_TRUE(writer.Finish(&error)) << error;
  }

  std::unique_ptr<TileReaderPool> MakePool(int readers, TileCache* cache = nullptr) {
    return std::make_unique<TileReaderPool>(dir_.string(), kDefaultTileStoreKey, readers, cache);
  }

  // The tile request `id` of a run asks for: stored ones, and every fourth
  // one a tile the store lacks.
  static int32_t XOf(int id) { return id % 4 == 3 ? kStoredTiles + id : id % kStoredTiles; }

  // Every request back once, with its own tile or none.
  static void ExpectEachOnceWithItsTile(const std::map<int, Sink::Seen>& seen, int count) {
    ASSERT_EQ(seen.size(), size_t(count));
    for (const auto& [id, s] : seen) {
      EXPECT_EQ(s.times, 1) << "request " << id;
      const int32_t x = XOf(id);
      const std::vector<uint8_t> expected =
          x < kStoredTiles ? TileBytes(x, kY, kZ, StoredLength(x)) : std::vector<uint8_t>();
      EXPECT_EQ(s.tile, expected) << "request " << id << " (x " << x << ")";
    }
  }
};

TEST_F(TileReaderPoolTest, EveryRequestComesBackOnceToItsFinisherWithItsTile) {
  TileCache cache(1 << 20);
  for (TileCache* with : {static_cast<TileCache*>(nullptr), &cache}) {
    SCOPED_TRACE(with ? "with the tile cache" : "without a cache");
    Sink sink;
    auto pool = MakePool(3, with);
    EXPECT_EQ(pool->readers(), 3);
    constexpr int kRequests = 120;
    for (int id = 0; id < kRequests; ++id)
      ASSERT_TRUE(pool->Submit(std::make_unique<Request>(&sink, id, XOf(id)), id % 2 ? FinishB : FinishA));
    ASSERT_TRUE(sink.WaitFor(kRequests, seconds(20)));
    pool->Stop();
    auto seen = sink.seen();
    ExpectEachOnceWithItsTile(seen, kRequests);
    for (const auto& [id, s] : seen) EXPECT_EQ(s.finisher, id % 2 ? 2 : 1) << "request " << id;
    EXPECT_EQ(pool->TilesFound(), uint64_t(kRequests - kRequests / 4));
  }
  EXPECT_GT(cache.hits(), 0u);
}

TEST_F(TileReaderPoolTest, AtLeastOneReader) {
  for (int asked : {0, -2}) EXPECT_EQ(MakePool(asked)->readers(), 1) << asked;
}

// One reader held busy while the queue fills: the batches it then takes are
// at most kMaxBatch long, hand each run of one finisher to it alone, and
// keep the order of the queue.
TEST_F(TileReaderPoolTest, BatchesKeepQueueOrderRunsAndTheirBound) {
  Sink sink;
  auto pool = MakePool(1);
  sink.HoldNextGated();
  ASSERT_TRUE(pool->Submit(std::make_unique<Request>(&sink, 0, 0), FinishGated));
  ASSERT_TRUE(sink.WaitUntilHeld(seconds(10)));
  // Runs of one finisher of 1, 2, ... 9 requests, alternating, then one run
  // of 100, longer than a batch.
  std::map<int, int> finisher_of;
  int id = 1;
  for (int run = 1, which = 1; run <= 10; ++run, which = 3 - which)
    for (int i = 0; i < (run < 10 ? run : 100); ++i, ++id) {
      finisher_of[id] = which;
      ASSERT_TRUE(
          pool->Submit(std::make_unique<Request>(&sink, id, XOf(id)), which == 1 ? FinishA : FinishB));
    }
  const int kRequests = id - 1;
  sink.Release();
  ASSERT_TRUE(sink.WaitFor(kRequests + 1, seconds(20)));
  pool->Stop();

  std::vector<int> order;
  auto seen = sink.seen();
  for (const std::vector<int>& batch : sink.batches()) {
    EXPECT_LE(batch.size(), size_t(TileReaderPool::kMaxBatch));
    for (int id : batch)
      EXPECT_EQ(seen[id].finisher, seen[batch.front()].finisher) << "batch of " << batch.front();
    order.insert(order.end(), batch.begin(), batch.end());
  }
  std::vector<int> expected(kRequests + 1);
  for (int id = 0; id <= kRequests; ++id) expected[size_t(id)] = id;
  EXPECT_EQ(order, expected);
  for (const auto& [id, which] : finisher_of) EXPECT_EQ(seen[id].finisher, which) << "request " << id;
  // The batches the reader took, as the tile bench reads them from the log.
  const uint64_t batch = TileReaderPool::kMaxBatch;
  const uint64_t batches = 1 + (uint64_t(kRequests) + batch - 1) / batch;
  EXPECT_EQ(pool->RequestsTaken(), uint64_t(kRequests + 1));
  EXPECT_EQ(pool->BatchesTaken(), batches);
  const std::string line = "tile readers: 1 readers took " + std::to_string(batches) + " batches of " +
                           std::to_string(kRequests + 1) + " requests";
  bool logged = false;
  for (const std::string& l : LogLines()) logged |= l.find(line) != std::string::npos;
  EXPECT_TRUE(logged) << line;
}

// Submitters on several threads at once against several readers, run many
// times so that an unlucky interleaving shows.
TEST_F(TileReaderPoolTest, ConcurrentSubmittersManyTimesOver) {
  constexpr int kRounds = 40, kSubmitters = 4, kEach = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Sink sink;
    auto pool = MakePool(1 + round % 4);
    std::vector<std::thread> submitters;
    std::atomic<int> refused{0};
    for (int t = 0; t < kSubmitters; ++t)
      submitters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          int id = t * kEach + i;
          if (!pool->Submit(std::make_unique<Request>(&sink, id, XOf(id)), (id / 3) % 2 ? FinishB : FinishA))
            ++refused;
        }
      });
    for (std::thread& t : submitters) t.join();
    ASSERT_EQ(refused.load(), 0);
    ASSERT_TRUE(sink.WaitFor(kSubmitters * kEach, seconds(20)));
    pool->Stop();
    ExpectEachOnceWithItsTile(sink.seen(), kSubmitters * kEach);
    if (HasFailure()) break;
  }
}

// A store that cannot be read, one that is missing and one that is fine:
// the first two give no tile (the bad one logged), the pool
// goes on serving the good one.
TEST_F(TileReaderPoolTest, FailingStoresGiveNoTileAndTheRestIsServed) {
  const int32_t bad_y = 900;  // a store of its own, overwritten with junk
  const std::string bad_store = TileStorePath(dir_.string(), 0, bad_y, kZ, kInternalMap);
  WriteText(fs::relative(bad_store, dir_).string(), std::string(8192, 'x'));
  Sink sink;
  auto pool = MakePool(2);
  struct Ask {
    int32_t x, y;
    bool tile;
  };
  const Ask asks[] = {{0, bad_y, false}, {5, kY, true}, {0, 5000, false}, {6, kY, true}, {0, bad_y, false}};
  int id = 0;
  for (const Ask& a : asks) {
    ASSERT_TRUE(pool->Submit(std::make_unique<Request>(&sink, id++, a.x, a.y), FinishA));
  }
  ASSERT_TRUE(sink.WaitFor(std::size(asks), seconds(20)));
  pool->Stop();
  auto seen = sink.seen();
  for (int i = 0; i < int(std::size(asks)); ++i) {
    EXPECT_EQ(seen[i].times, 1) << i;
    EXPECT_EQ(!seen[i].tile.empty(), asks[i].tile) << i;
  }
  EXPECT_EQ(seen[1].tile, TileBytes(5, kY, kZ, StoredLength(5)));
  EXPECT_EQ(pool->TilesFound(), 2u);
  int logged = 0;
  for (const std::string& line : LogLines())
    logged += line == "KMapSdb::GetDownloadOdb: open db [" + bad_store + "] failed,file is not a database";
  EXPECT_GE(logged, 1) << "the unreadable store is logged";
}

// Stop lets the busy reader finish its batch, answers the requests no reader
// took without a tile on the stopping thread, and refuses new ones.
TEST_F(TileReaderPoolTest, StopAnswersWaitingRequestsWithoutATileAndRefusesNewOnes) {
  Sink sink;
  auto pool = MakePool(1);
  sink.HoldNextGated();
  ASSERT_TRUE(pool->Submit(std::make_unique<Request>(&sink, 0, 1), FinishGated));
  ASSERT_TRUE(sink.WaitUntilHeld(seconds(10)));
  constexpr int kWaiting = 10;
  for (int id = 1; id <= kWaiting; ++id)
    ASSERT_TRUE(pool->Submit(std::make_unique<Request>(&sink, id, 2), FinishA));

  std::thread::id stopper;
  std::thread stop([&] {
    stopper = std::this_thread::get_id();
    pool->Stop();
  });
  // Once Submit is refused the pool is stopping; probes it took are
  // answered like the other waiting requests.
  int probes = 0;
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (pool->Submit(std::make_unique<Request>(&sink, 1000 + probes, 2), FinishA)) {
    ++probes;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "Submit never refused";
    std::this_thread::yield();
  }
  sink.Release();
  stop.join();

  auto seen = sink.seen();
  EXPECT_EQ(seen.size(), size_t(1 + kWaiting + probes));
  EXPECT_EQ(seen[0].tile, TileBytes(1, kY, kZ, StoredLength(1)))
      << "the held batch is finished with its tile";
  for (const auto& [id, s] : seen) {
    EXPECT_EQ(s.times, 1) << id;
    if (id == 0) continue;
    EXPECT_TRUE(s.tile.empty()) << id << " was answered without a tile";
    EXPECT_EQ(s.thread, stopper) << id << " was answered by Stop";
  }
  EXPECT_FALSE(pool->Submit(std::make_unique<Request>(&sink, -1, 2), FinishA));
  EXPECT_EQ(sink.seen().count(-1), 0u) << "a refused request is never finished";
}

}  // namespace
