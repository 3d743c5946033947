// TileStoreCache: the cache of open tile stores and the tile query.
//
// Up to 16 stores stay open; when all slots are taken, the least recently
// used store is closed to make room. Stores are opened read-only through the
// page-transform file layer and keep their shared lock while open (SQLite's
// exclusive locking mode): a store is never written in place while served;
// a new one replaces it by rename and is opened after the map table rebuild. Not thread-safe: only the
// map-data thread (or a test) uses one object.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "mapdata/tile_store_key.h"

struct sqlite3;
struct sqlite3_stmt;

class TileStoreCache {
 public:
  static constexpr int kSlots = 16;

  // An open store: its connection and the statement of the last query.
  struct Store {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    bool read_only = true;
  };

  TileStoreCache() = default;
  ~TileStoreCache() { CloseAll(); }
  TileStoreCache(const TileStoreCache&) = delete;
  TileStoreCache& operator=(const TileStoreCache&) = delete;

  // SQLite's page cache per store connection when none is set: about
  // SQLite's own default (2000 KiB), which holds the interior pages of a
  // store of some hundred thousand tiles, so a miss reads and deciphers
  // only the pages of the tile itself; the tiles are kept by the plain tile
  // cache above the stores, not here.
  static constexpr int kDefaultPageCacheKB = 2048;

  // Sets the map-data path ("\" become "/") and the key text of the page
  // transform. Closes every cached store.
  void Init(const std::string& map_path, const std::string& key_text);
  // SQLite's page cache of each store opened from now on, in KiB (below 1:
  // the default). Stores already open keep theirs.
  void SetPageCacheKB(int kb) { page_cache_kb_ = kb > 0 ? kb : kDefaultPageCacheKB; }
  int page_cache_kb() const { return page_cache_kb_; }

  // The store at `path`, from the cache or opened now; null when the file is
  // missing or empty (nothing logged) or cannot be opened as a store (one
  // line "KMapSdb::GetDownloadOdb: open db [%s] failed,%s").
  Store* GetDownloadOdb(const std::string& path);

  // Reads tile (x, y, z) of an internal map number. With `want_data`,
  // returns the blob length (0 for an empty blob) and sets `*data` to a copy
  // that the caller releases with KmFree (null when the length is 0);
  // without, returns the row's datalen. -2 when the store cannot be opened
  // or has no such tile; -1 on an SQLite error (one line
  // "KMapSdb::GetMapFromDownload: [%s] err,%s").
  int GetMapFromDownload(int32_t x, int32_t y, int32_t z, int32_t internal_map, bool want_data,
                         uint8_t** data);

  // Finalizes and closes every cached store.
  void CloseAll();

  const std::string& map_path() const { return map_path_; }
  // The last store that failed to open or to answer a query.
  const std::string& last_failed_path() const { return last_failed_path_; }
  // How many stores have been opened so far (cache hits do not count).
  uint64_t open_count() const { return open_count_; }

 private:
  struct Slot {
    Store* store = nullptr;
    std::string path;
    time_t last_use = 0;    // seconds, as kept for the operator
    uint64_t use_mark = 0;  // orders uses within one second for the eviction
  };

  int ChooseSlot() const;
  static void CloseStore(Store* store);
  void Touch(Slot& slot);

  Slot slots_[kSlots];
  std::string map_path_;
  std::string key_text_ = kDefaultTileStoreKey;
  const char* vfs_name_ = nullptr;
  std::string last_failed_path_;
  uint64_t use_counter_ = 0;
  uint64_t open_count_ = 0;
  int page_cache_kb_ = kDefaultPageCacheKB;
};
