// TileReaderPool: several threads that read tiles for requests handed over
// without waiting.
//
// Each reader owns a TileStoreCache of its own (SQLite connections are made
// without their own mutex and used by one thread only, which SQLite's
// multi-thread mode allows), so readers never share a connection or a
// statement. All readers share one queue and the plain tile cache.
//
// A reader takes a batch of waiting requests (a fair share of the queue
// among the readers waiting for work, at most kMaxBatch), reads their tiles and hands the batch, in queue
// order, to the finishers the requests named: consecutive tickets with the same finisher go to it together,
// so it can build their replies side by side. Requests on different readers complete in any order; a caller
// that needs order (a connection's replies) has at most one request in flight.
//
// Thread rule: Submit is safe from any thread, also under a slot lock (the
// queue lock is a leaf). Finishers run on the reader threads holding no lock
// of the pool.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mapdata/tile_cache.h"
#include "mapdata/tile_data.h"

struct TileQuery {
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;
  int32_t internal_map = 0;
};

// One request; the reader fills `tile`. Callers derive from it to carry
// what their finisher needs.
class TileTicket {
 public:
  explicit TileTicket(const TileQuery& q) : query(q) {}
  virtual ~TileTicket() = default;
  const TileQuery query;
  TileData tile;
};

using TileBatch = std::vector<std::unique_ptr<TileTicket>>;
// Finishes read tickets, in request order; they all named this finisher.
using TileFinisher = void (*)(TileBatch& tickets);

class TileReaderPool {
 public:
  static constexpr int kMaxBatch = 32;

  // Starts `readers` threads (at least 1) over the map-data path with the
  // page-transform key text; `cache` (may be null) outlives the pool. Each
  // reader's store connections get SQLite page caches of `page_cache_kb`
  // KiB (below 1: TileStoreCache's default).
  TileReaderPool(const std::string& map_path, const std::string& key_text, int readers, TileCache* cache,
                 int page_cache_kb = 0);
  ~TileReaderPool() { Stop(); }
  TileReaderPool(const TileReaderPool&) = delete;
  TileReaderPool& operator=(const TileReaderPool&) = delete;

  // Queues a request; false (the ticket is dropped, its finisher never
  // runs) once the pool is stopping.
  bool Submit(std::unique_ptr<TileTicket> ticket, TileFinisher finisher);
  // Waits for the readers (they finish the batches they hold), then
  // finishes the requests no reader took without a tile, on the calling
  // thread; no finisher runs after Stop returns.
  void Stop();

  int readers() const { return int(threads_.size()); }
  // Tiles read with data since the pool started.
  uint64_t TilesFound() const { return tiles_found_.load(std::memory_order_relaxed); }
  // Batches the readers took and the requests in them: their ratio is the
  // number of replies built side by side in the lanes. Stop writes both to
  // the diagnostic log ("tile readers: ..."), where the tile bench reads the
  // batch a run actually saw, with the reader count and the cache's bound.
  uint64_t BatchesTaken() const { return batches_taken_.load(std::memory_order_relaxed); }
  uint64_t RequestsTaken() const { return requests_taken_.load(std::memory_order_relaxed); }

 private:
  struct Pending {
    std::unique_ptr<TileTicket> ticket;
    TileFinisher finisher;
  };
  void ReaderLoop();
  // Hands each run of tickets with the same finisher to it, in order.
  static void Finish(std::vector<Pending>& batch);
  // Takes the reader's share of the queue; empty once stopping.
  std::vector<Pending> TakeBatch();

  std::string map_path_;
  std::string key_text_;
  TileCache* cache_;
  int page_cache_kb_;
  std::mutex lock_;  // guards queue_, idle_ and stop_
  std::condition_variable ready_;
  std::deque<Pending> queue_;
  bool stop_ = false;
  size_t idle_ = 0;  // readers waiting in TakeBatch
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> tiles_found_{0};
  std::atomic<uint64_t> batches_taken_{0}, requests_taken_{0};
};

// Reads one tile through `cache` (may be null) and `stores`: a cached tile,
// or the store's blob (then kept in the cache). Empty when absent, empty or
// unreadable. Used by the readers; `stores` belongs to the calling thread.
// `*opened_in` is the cache generation the stores were opened in: when the
// cache has been emptied since (the stores may have been replaced), they are
// closed and reopened first, so that no reader keeps answering from a file
// that is no longer the store.
class TileStoreCache;
TileData ReadTileThroughCache(TileStoreCache& stores, TileCache* cache, const TileQuery& query,
                              uint64_t* opened_in);
