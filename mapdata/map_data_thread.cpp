#include "mapdata/map_data_thread.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "foundation/alloc.h"
#include "mapdata/machine_share.h"

MapDataThread::MapDataThread() {
  request_event_.Lock();  // starts unsignalled: nothing to do yet
}

MapDataThread::~MapDataThread() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void MapDataThread::Start(const std::string& map_path, const std::string& key_text) {
  if (running_.load() > 0 || map_path.empty()) return;
  if (thread_.joinable()) thread_.join();  // the previous thread has ended
  map_path_ = map_path;
  key_text_ = key_text;
  tile_cache_.Clear();
  mailbox_lock_.Lock();
  ever_started_ = true;
  thread_ = std::thread(&MapDataThread::Run, this);
  mailbox_lock_.Lock();  // released by the thread once it runs
  mailbox_lock_.Unlock();
  // The cores this process may run on, not the machine's: a pinned server
  // would otherwise run more readers than it has cores.
  int readers = readers_wanted_ > 0 ? readers_wanted_ : std::max(2, UsableCores());
  // A single-thread build of SQLite cannot have connections on several
  // threads, even one each.
  if (sqlite3_threadsafe() == 0) readers = 1;
  auto pool = std::make_unique<TileReaderPool>(map_path_, key_text_, readers, &tile_cache_, page_cache_kb_);
  std::lock_guard<std::mutex> guard(readers_lock_);
  readers_ = std::move(pool);
}

void MapDataThread::SetCacheSizes(int32_t tile_cache_mb, int32_t store_page_cache_kb) {
  SetTileCacheBytes(tile_cache_mb < 0 ? DefaultTileCacheBytes() : size_t(tile_cache_mb) << 20);
  page_cache_kb_ = store_page_cache_kb;
}

void MapDataThread::StopReaders() {
  std::unique_ptr<TileReaderPool> pool;
  {
    std::lock_guard<std::mutex> guard(readers_lock_);
    pool = std::move(readers_);
  }
  if (pool) pool->Stop();  // outside the lock: finishers may still be running
  if (pool)
    tiles_served_.fetch_add(pool->TilesFound(), std::memory_order_relaxed);  // the count outlives the pool
  tile_cache_.Clear();
}

void MapDataThread::Stop() {
  // The readers end first (finishing the batches they hold), so no finisher
  // runs after Stop returns.
  StopReaders();
  if (running_.load() > 0) {
    running_ = 0;
    PostMapCommand(kMapCmdWake, nullptr);
    for (int i = 0; i < 100 && running_.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (running_.load() < 0 && thread_.joinable()) thread_.join();
}

void MapDataThread::ReopenStoresIfChanged() {
  const uint64_t generation = tile_cache_.generation();
  if (generation == sdb_opened_in_) return;
  sdb_.CloseAll();
  sdb_opened_in_ = generation;
}

void MapDataThread::Run() {
  sdb_.Init(map_path_, key_text_);
  sdb_.SetPageCacheKB(page_cache_kb_);
  sdb_opened_in_ = tile_cache_.generation();
  // Signals left over from the end of a previous run are dropped before any
  // request can be posted (the starter still holds the mailbox lock), so
  // every wait below pairs with exactly one signal of this run.
  request_event_.TryLock();
  reply_event_.TryLock();
  running_ = 1;
  mailbox_lock_.Unlock();  // tells the starter that the thread runs

  while (running_.load() > 0) {
    request_event_.Lock();
    int command = mail_command_;
    if (command) {
      mail_command_ = 0;
      mail_done_ = 0;
      if (command == kMapCmdWake) {
        mail_done_ = 1;
      } else if (command == kMapCmdGetTile && mail_request_) {
        MapTileRequest* r = mail_request_;
        ReopenStoresIfChanged();
        r->length = sdb_.GetMapFromDownload(r->x, r->y, r->z, r->internal_map, true, &r->data);
        mail_done_ = 1;
      }
    }
    reply_event_.Unlock();
  }
  sdb_.CloseAll();
  running_ = -1;
  reply_event_.Unlock();
}

int MapDataThread::PostMapCommand(int command, MapTileRequest* request) {
  mailbox_lock_.Lock();
  if (running_.load() < 0 || !ever_started_) {
    mailbox_lock_.Unlock();
    return -1;
  }
  mail_done_ = 0;
  mail_command_ = command;
  mail_request_ = request;
  request_event_.Unlock();
  reply_event_.Lock();
  int done = mail_done_;
  // Cleared here too: a thread that ended without reading the mailbox must
  // not find this request when it is started again.
  mail_command_ = 0;
  mail_request_ = nullptr;
  mailbox_lock_.Unlock();
  return done;
}

TileData MapDataThread::RequestTile(int32_t x, int32_t y, int32_t z, int32_t internal_map) {
  if (running_.load() <= 0) return TileData();
  MapTileRequest request;
  request.x = x;
  request.y = y;
  request.z = z;
  request.internal_map = internal_map;
  if (PostMapCommand(kMapCmdGetTile, &request) != 1 || request.length <= 0) {
    KmFree(request.data);
    return TileData();
  }
  tiles_served_.fetch_add(1, std::memory_order_relaxed);
  return TileData(request.data, request.length);
}

uint64_t MapDataThread::TilesServed() const {
  std::lock_guard<std::mutex> guard(readers_lock_);
  return tiles_served_.load(std::memory_order_relaxed) + (readers_ ? readers_->TilesFound() : 0);
}

bool MapDataThread::Submit(std::unique_ptr<TileTicket> ticket, TileFinisher finisher) {
  if (running_.load() <= 0) return false;
  std::lock_guard<std::mutex> guard(readers_lock_);
  return readers_ && readers_->Submit(std::move(ticket), finisher);
}

namespace {

struct CallbackTicket : TileTicket {
  CallbackTicket(const TileQuery& q, MapDataThread::TileDone d) : TileTicket(q), done(std::move(d)) {}
  MapDataThread::TileDone done;
};

void FinishCallbacks(TileBatch& tickets) {
  for (auto& ticket : tickets) {
    auto* t = static_cast<CallbackTicket*>(ticket.get());
    t->done(std::move(t->tile));
  }
}

}  // namespace

bool MapDataThread::RequestTileAsync(int32_t x, int32_t y, int32_t z, int32_t internal_map, TileDone done) {
  return Submit(std::make_unique<CallbackTicket>(TileQuery{x, y, z, internal_map}, std::move(done)),
                &FinishCallbacks);
}
