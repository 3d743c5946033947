#include "mapdata/map_data_thread.h"

#include <chrono>

#include "foundation/alloc.h"

TileData& TileData::operator=(TileData&& other) noexcept {
  if (this != &other) {
    KmFree(data_);
    data_ = other.data_;
    length_ = other.length_;
    other.data_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

TileData::~TileData() { KmFree(data_); }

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
  {
    std::lock_guard<std::mutex> guard(hand_over_lock_);
    hand_over_stop_ = false;
  }
  mailbox_lock_.Lock();
  ever_started_ = true;
  thread_ = std::thread(&MapDataThread::Run, this);
  mailbox_lock_.Lock();  // released by the thread once it runs
  mailbox_lock_.Unlock();
}

void MapDataThread::StopHandOver() {
  {
    std::lock_guard<std::mutex> guard(hand_over_lock_);
    hand_over_stop_ = true;
  }
  hand_over_ready_.notify_all();
  if (hand_over_thread_.joinable()) hand_over_thread_.join();
  std::lock_guard<std::mutex> guard(hand_over_lock_);
  hand_over_queue_.clear();
}

void MapDataThread::Stop() {
  // The hand-over thread ends first (finishing the request it holds), so no
  // completion runs after Stop returns.
  StopHandOver();
  if (running_.load() > 0) {
    running_ = 0;
    PostMapCommand(kMapCmdWake, nullptr);
    for (int i = 0; i < 100 && running_.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (running_.load() < 0 && thread_.joinable()) thread_.join();
}

void MapDataThread::Run() {
  sdb_.Init(map_path_, key_text_);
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

bool MapDataThread::RequestTileAsync(int32_t x, int32_t y, int32_t z, int32_t internal_map, TileDone done) {
  if (running_.load() <= 0) return false;
  {
    std::lock_guard<std::mutex> guard(hand_over_lock_);
    if (hand_over_stop_) return false;
    if (!hand_over_thread_.joinable()) hand_over_thread_ = std::thread(&MapDataThread::HandOverLoop, this);
    hand_over_queue_.push_back({x, y, z, internal_map, std::move(done)});
  }
  hand_over_ready_.notify_one();
  return true;
}

void MapDataThread::HandOverLoop() {
  std::unique_lock<std::mutex> guard(hand_over_lock_);
  for (;;) {
    hand_over_ready_.wait(guard, [this] { return hand_over_stop_ || !hand_over_queue_.empty(); });
    // Requests still queued at Stop are dropped: the server stops the
    // engine, which closes their connections, before the map-data thread.
    if (hand_over_stop_) return;
    PendingTile pending = std::move(hand_over_queue_.front());
    hand_over_queue_.pop_front();
    guard.unlock();
    pending.done(RequestTile(pending.x, pending.y, pending.z, pending.internal_map));
    guard.lock();
  }
}
