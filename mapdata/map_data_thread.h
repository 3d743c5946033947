// The map-data thread and its readers: the only threads that touch the tile
// stores, each through store connections of its own.
//
// Other threads hand the thread one request at a time through a one-slot
// mailbox and wait for the answer (RequestTile, PostMapCommand). The mailbox
// lock serializes those round trips and also keeps a stop or restart from
// interleaving with a pending request; it doubles as the start handshake
// (taken by the starter, released by the new thread once it runs), so it
// must be an EventLock, never a std::mutex.
//
// Running value: 0 not started or asked to stop, 1 running, -1 ended. An
// ended thread may be started again.
//
// Requests handed over without waiting (Submit, RequestTileAsync), which is
// how sessions ask, do not go through the mailbox: a pool of readers (one
// per core), started and stopped with the thread, reads them side by side
// through the plain tile cache. So the network engine's command workers
// never wait for a tile (the connection pauses instead) and tile reads are
// not limited to one core. The cache is emptied whenever the thread starts
// or stops and when the owner says the map table was rebuilt.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/event_lock.h"
#include "mapdata/tile_cache.h"
#include "mapdata/tile_data.h"
#include "mapdata/tile_reader_pool.h"
#include "mapdata/tile_store_cache.h"

// Mailbox commands.
constexpr int kMapCmdWake = 1;      // only answers; used by Stop
constexpr int kMapCmdGetTile = 10;  // reads the tile of a MapTileRequest

// A tile request record; the thread fills length and data.
struct MapTileRequest {
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;
  int32_t internal_map = 0;
  int length = 0;           // as TileStoreCache::GetMapFromDownload returns it
  uint8_t* data = nullptr;  // KmMalloc block, released by the requester
};

class MapDataThread {
 public:
  MapDataThread();
  ~MapDataThread();  // stops the thread and waits for it
  MapDataThread(const MapDataThread&) = delete;
  MapDataThread& operator=(const MapDataThread&) = delete;

  // Starts the thread over the map-data path with the key text of the page
  // transform and returns once it runs. Does nothing while it runs already
  // or when the path is empty (tile requests then get no data).
  // Start and Stop are called by the service worker or the command thread,
  // never at the same time as each other.
  void Start(const std::string& map_path, const std::string& key_text);

  // Stops the readers (requests they have not taken are finished without a
  // tile, before Stop returns), asks a running thread to end, wakes it
  // through the mailbox and waits up to 100 x 10 ms for it to leave the
  // running state. No finisher runs after Stop returns.
  void Stop();

  // Readers started by the next Start; 0 (the default) means one per core
  // the process may run on (machine_share.h), at least two. Before Start.
  void SetReaders(int readers) { readers_wanted_ = readers; }
  // The plain tile cache's bound in bytes (0 keeps nothing); any time.
  void SetTileCacheBytes(size_t bytes) { tile_cache_.SetCapacity(bytes); }
  // The operator's cache settings: the plain tile cache in MB (negative:
  // sized from the machine's memory, see machine_share.h; 0: none), at
  // once; and SQLite's page cache of each store connection in KiB (below 1:
  // TileStoreCache's default) for the stores of the next Start. Before Start.
  void SetCacheSizes(int32_t tile_cache_mb, int32_t store_page_cache_kb);
  // What the stores answer may have changed (the map table was rebuilt):
  // empties the plain tile cache, and the readers and the thread close
  // their stores and open them again before their next read; any time.
  void StoresChanged() { tile_cache_.Clear(); }
  const TileCache& tile_cache() const { return tile_cache_; }

  int running() const { return running_.load(); }
  // Tiles answered with data since the program started (for /metrics).
  uint64_t TilesServed() const;

  // One mailbox round trip: the thread's done flag (1 when it handled the
  // command), or -1 when no thread has run or it has ended. Safe to call
  // from any thread; blocks while another round trip is under way.
  int PostMapCommand(int command, MapTileRequest* request);

  // Reads one tile through the thread. When the thread is not running the
  // answer is an empty tile at once. Safe to call from any thread.
  TileData RequestTile(int32_t x, int32_t y, int32_t z, int32_t internal_map);

  // Queues a request for the readers and returns at once; `finisher` runs
  // on a reader with the tile read (see TileReaderPool). False (the ticket
  // is dropped) while the thread is not running. Safe to call from any
  // thread, also under a slot lock: the locks taken are leaves.
  bool Submit(std::unique_ptr<TileTicket> ticket, TileFinisher finisher);

  // Runs on a reader with the tile read, or without a tile on the thread
  // that stops the map data for a request no reader took. Called holding no
  // lock of this object.
  using TileDone = std::function<void(TileData)>;
  // Submit for one callback. Requests on different readers complete in any
  // order; with one reader, in request order.
  bool RequestTileAsync(int32_t x, int32_t y, int32_t z, int32_t internal_map, TileDone done);

 private:
  void Run();
  // On the thread: closes sdb_'s stores when the cache was emptied since
  // they were opened.
  void ReopenStoresIfChanged();
  void StopReaders();

  std::atomic<int> running_{0};
  std::atomic<uint64_t> tiles_served_{0};
  std::atomic<bool> ever_started_{false};
  EventLock mailbox_lock_;
  EventLock request_event_;
  EventLock reply_event_;
  // The mailbox, guarded by mailbox_lock_ on the posting side and handed to
  // the thread by request_event_ / back by reply_event_.
  int mail_command_ = 0;
  MapTileRequest* mail_request_ = nullptr;
  int mail_done_ = 0;

  std::thread thread_;
  int readers_wanted_ = 0;
  int page_cache_kb_ = 0;
  TileCache tile_cache_;
  // The readers while the thread runs; the lock (a leaf) guards the pointer
  // against Submit from other threads.
  mutable std::mutex readers_lock_;
  std::unique_ptr<TileReaderPool> readers_;

  std::string map_path_;
  std::string key_text_;
  TileStoreCache sdb_;          // touched only by the thread while it runs
  uint64_t sdb_opened_in_ = 0;  // the cache generation sdb_ was opened in
};
