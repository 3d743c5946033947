// The map-data thread: the only thread that touches the tile stores.
//
// Other threads hand it one request at a time through a one-slot mailbox and
// wait for the answer. The mailbox lock serializes those round trips and
// also keeps a stop or restart from interleaving with a pending request; it
// doubles as the start handshake (taken by the starter, released by the new
// thread once it runs), so it must be an EventLock, never a std::mutex.
//
// Running value: 0 not started or asked to stop, 1 running, -1 ended. An
// ended thread may be started again.
//
// RequestTileAsync hands a request over without waiting: a hand-over thread
// of this object (started with the first such request) makes the mailbox
// round trip and then runs the caller's completion. So the network engine's
// command workers never wait for a tile: the connection pauses instead.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/event_lock.h"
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
  int length = 0;          // as TileStoreCache::GetMapFromDownload returns it
  uint8_t* data = nullptr;  // KmMalloc block, released by the requester
};

// The bytes of one tile, owned (released with KmFree). Length 0 means no
// tile: absent, empty, unreadable, or the thread is not running.
class TileData {
 public:
  TileData() = default;
  TileData(uint8_t* data, int length) : data_(data), length_(data ? length : 0) {}
  TileData(TileData&& other) noexcept : data_(other.data_), length_(other.length_) {
    other.data_ = nullptr;
    other.length_ = 0;
  }
  TileData& operator=(TileData&& other) noexcept;
  TileData(const TileData&) = delete;
  TileData& operator=(const TileData&) = delete;
  ~TileData();

  const uint8_t* data() const { return data_; }
  int length() const { return length_; }

 private:
  uint8_t* data_ = nullptr;
  int length_ = 0;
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

  // Ends the hand-over thread (requests it has not begun are dropped, their
  // completions never run), asks a running thread to end, wakes it through
  // the mailbox and waits up to 100 x 10 ms for it to leave the running state.
  void Stop();

  int running() const { return running_.load(); }
  // Tiles answered with data since the program started (for /metrics).
  uint64_t TilesServed() const { return tiles_served_.load(std::memory_order_relaxed); }

  // One mailbox round trip: the thread's done flag (1 when it handled the
  // command), or -1 when no thread has run or it has ended. Safe to call
  // from any thread; blocks while another round trip is under way.
  int PostMapCommand(int command, MapTileRequest* request);

  // Reads one tile through the thread. When the thread is not running the
  // answer is an empty tile at once. Safe to call from any thread.
  TileData RequestTile(int32_t x, int32_t y, int32_t z, int32_t internal_map);

  // Runs on the hand-over thread with the tile read (empty when the thread
  // stopped meanwhile). Called holding no lock of this object.
  using TileDone = std::function<void(TileData)>;
  // Queues a tile request and returns at once; `done` follows, in request
  // order. False (and `done` is not called) while the thread is not running
  // or memory ran out. Safe to call from any thread, also under a slot
  // lock: the queue lock is a leaf.
  bool RequestTileAsync(int32_t x, int32_t y, int32_t z, int32_t internal_map, TileDone done);

 private:
  struct PendingTile {
    int32_t x, y, z, internal_map;
    TileDone done;
  };
  void Run();
  void HandOverLoop();
  void StopHandOver();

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
  // Requests handed over without waiting; guarded by hand_over_lock_.
  std::mutex hand_over_lock_;
  std::condition_variable hand_over_ready_;
  std::deque<PendingTile> hand_over_queue_;
  bool hand_over_stop_ = false;
  std::thread hand_over_thread_;

  std::string map_path_;
  std::string key_text_;
  TileStoreCache sdb_;  // touched only by the thread while it runs
};
