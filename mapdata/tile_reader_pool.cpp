#include "mapdata/tile_reader_pool.h"

#include <algorithm>
#include <iterator>

#include "foundation/diag_log.h"
#include "mapdata/tile_naming.h"
#include "mapdata/tile_store_cache.h"

TileData ReadTileThroughCache(TileStoreCache& stores, TileCache* cache, const TileQuery& q,
                              uint64_t* opened_in) {
  const int64_t id = MakeTileId(q.x, q.y, q.z, q.internal_map);
  // Taken before the store is read: a Clear after this makes the cache
  // refuse the tile below.
  const uint64_t generation = cache ? cache->generation() : 0;
  if (generation != *opened_in) {
    stores.CloseAll();
    *opened_in = generation;
  }
  if (cache && cache->capacity() > 0) {
    TileData held = cache->Find(q.internal_map, id);
    if (!held.empty()) return held;
  }
  uint8_t* data = nullptr;
  int length = stores.GetMapFromDownload(q.x, q.y, q.z, q.internal_map, true, &data);
  TileData tile(data, length);
  if (cache && cache->capacity() > 0) cache->Insert(q.internal_map, id, tile, generation);
  return tile;
}

TileReaderPool::TileReaderPool(const std::string& map_path, const std::string& key_text, int readers,
                               TileCache* cache, int page_cache_kb)
    : map_path_(map_path), key_text_(key_text), cache_(cache), page_cache_kb_(page_cache_kb) {
  for (int i = 0; i < std::max(1, readers); ++i) threads_.emplace_back(&TileReaderPool::ReaderLoop, this);
}

bool TileReaderPool::Submit(std::unique_ptr<TileTicket> ticket, TileFinisher finisher) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stop_) return false;
    queue_.push_back({std::move(ticket), finisher});
  }
  ready_.notify_one();
  return true;
}

void TileReaderPool::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  ready_.notify_all();
  bool joined = false;
  for (std::thread& t : threads_)
    if (t.joinable()) t.join(), joined = true;
  if (joined) {
    const uint64_t batches = BatchesTaken(), requests = RequestsTaken();
    const size_t cache_mb = cache_ ? cache_->capacity() >> 20 : 0;
    WriteLog(kLogError,
             "tile readers: %d readers took %llu batches of %llu requests, %.2f a batch; tile cache %zu MB",
             readers(), static_cast<unsigned long long>(batches), static_cast<unsigned long long>(requests),
             batches ? double(requests) / double(batches) : 0.0, cache_mb);
  }
  // Requests no reader took are answered without a tile, as while the map
  // data is not served: their callers (paused connections) wait for them.
  std::vector<Pending> left;
  {
    std::lock_guard<std::mutex> guard(lock_);
    left.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  Finish(left);
}

void TileReaderPool::Finish(std::vector<Pending>& batch) {
  // Runs of the same finisher, in queue order.
  for (size_t from = 0; from < batch.size();) {
    size_t to = from;
    TileBatch tickets;
    while (to < batch.size() && batch[to].finisher == batch[from].finisher)
      tickets.push_back(std::move(batch[to++].ticket));
    batch[from].finisher(tickets);
    from = to;
  }
}

// A fair share among the readers that wait for work, so that a few waiting
// requests spread over idle readers (their store reads and reply builds
// overlap) while a reader that finds the others busy takes all it can: the
// lanes cost the same per block however few replies they carry.
std::vector<TileReaderPool::Pending> TileReaderPool::TakeBatch() {
  std::unique_lock<std::mutex> guard(lock_);
  ++idle_;
  ready_.wait(guard, [this] { return stop_ || !queue_.empty(); });
  std::vector<Pending> batch;
  size_t sharing = idle_--;
  if (stop_) return batch;
  size_t share = (queue_.size() + sharing - 1) / sharing;
  size_t take = std::min<size_t>(std::max<size_t>(share, 1), kMaxBatch);
  for (size_t i = 0; i < take; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (!queue_.empty()) ready_.notify_one();
  batches_taken_.fetch_add(1, std::memory_order_relaxed);
  requests_taken_.fetch_add(take, std::memory_order_relaxed);
  return batch;
}

void TileReaderPool::ReaderLoop() {
  TileStoreCache stores;
  stores.Init(map_path_, key_text_);
  stores.SetPageCacheKB(page_cache_kb_);
  uint64_t opened_in = cache_ ? cache_->generation() : 0;
  for (;;) {
    std::vector<Pending> batch = TakeBatch();
    if (batch.empty()) break;
    for (Pending& p : batch) {
      p.ticket->tile = ReadTileThroughCache(stores, cache_, p.ticket->query, &opened_in);
      if (p.ticket->tile.length() > 0) tiles_found_.fetch_add(1, std::memory_order_relaxed);
    }
    Finish(batch);
  }
  stores.CloseAll();
}
