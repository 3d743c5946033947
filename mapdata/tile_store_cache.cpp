#include "mapdata/tile_store_cache.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/alloc.h"
#include "foundation/diag_log.h"
#include "mapdata/page_transform_vfs.h"
#include "mapdata/tile_naming.h"

void TileStoreCache::Init(const std::string& map_path, const std::string& key_text) {
  CloseAll();
  map_path_ = NormalizeMapPath(map_path);
  key_text_ = key_text;
  vfs_name_ = PageTransformVfsName(MakeTileStoreKey(key_text_));
}

void TileStoreCache::CloseStore(Store* store) {
  if (!store) return;
  if (store->stmt) sqlite3_finalize(store->stmt);
  if (store->db) sqlite3_close(store->db);
  delete store;
}

void TileStoreCache::CloseAll() {
  for (Slot& slot : slots_) {
    CloseStore(slot.store);
    slot = Slot{};
  }
}

void TileStoreCache::Touch(Slot& slot) {
  slot.last_use = time(nullptr);
  slot.use_mark = ++use_counter_;
}

// The first empty slot, else the least recently used one. Last-use seconds
// alone would tie for every store used within the same second and evict the
// first slot even when it was just used, so the use mark decides.
int TileStoreCache::ChooseSlot() const {
  int oldest = 0;
  for (int i = 0; i < kSlots; ++i) {
    if (!slots_[i].store) return i;
    if (slots_[i].use_mark < slots_[oldest].use_mark) oldest = i;
  }
  return oldest;
}

TileStoreCache::Store* TileStoreCache::GetDownloadOdb(const std::string& path) {
  for (Slot& slot : slots_) {
    if (slot.store && slot.path == path) {
      Touch(slot);
      return slot.store;
    }
  }
  int index = ChooseSlot();
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;

  if (!vfs_name_) vfs_name_ = PageTransformVfsName(MakeTileStoreKey(key_text_));
  sqlite3* db = nullptr;
  int rc = vfs_name_ ? sqlite3_open_v2(path.c_str(), &db,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE,
                                       vfs_name_)
                     : SQLITE_ERROR;
  if (rc != SQLITE_OK) {
    WriteLog(kLogError, "KMapSdb::GetDownloadOdb: open db [%s] failed,%s", path.c_str(),
             db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    last_failed_path_ = path;
    return nullptr;
  }
  // A negative cache_size counts KiB; a pragma that fails leaves SQLite's own.
  // The store is only read, and a changed store is reopened (the map table
  // rebuild, or a new store by rename), so the connection keeps its shared
  // lock: otherwise every query locks and unlocks the file, looks for a hot
  // journal and reads and deciphers the page-1 change counter again (a
  // short slice, too short for the lanes), and the page cache is checked
  // against it, all before the tile's own pages.
  const std::string pragmas =
      "pragma cache_size=-" + std::to_string(page_cache_kb_) + "; pragma locking_mode=exclusive";
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  Slot& slot = slots_[index];
  CloseStore(slot.store);
  slot.store = new Store{db, nullptr, true};
  slot.path = path;
  Touch(slot);
  ++open_count_;
  return slot.store;
}

int TileStoreCache::GetMapFromDownload(int32_t x, int32_t y, int32_t z, int32_t internal_map, bool want_data,
                                       uint8_t** data) {
  if (data) *data = nullptr;
  std::string path = TileStorePath(map_path_, x, y, z, internal_map);
  Store* store = GetDownloadOdb(path);
  if (!store) return -2;

  char sql[128];
  snprintf(sql, sizeof sql, "select ver,lasttm,datalen%s from map where id = %" PRId64,
           want_data ? ",data" : "", MakeTileId(x, y, z, internal_map));
  if (store->stmt) {
    sqlite3_finalize(store->stmt);
    store->stmt = nullptr;
  }
  int rc = sqlite3_prepare_v2(store->db, sql, -1, &store->stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(store->stmt);
  if (rc == SQLITE_DONE) return -2;
  if (rc != SQLITE_ROW) {
    WriteLog(kLogError, "KMapSdb::GetMapFromDownload: [%s] err,%s", path.c_str(), sqlite3_errmsg(store->db));
    last_failed_path_ = path;
    return -1;
  }
  if (!want_data) return sqlite3_column_int(store->stmt, 2);
  const void* blob = sqlite3_column_blob(store->stmt, 3);
  int length = sqlite3_column_bytes(store->stmt, 3);
  if (length <= 0) return 0;
  auto* copy = static_cast<uint8_t*>(KmMalloc(size_t(length)));
  if (!copy) return -1;  // the allocator has logged
  memcpy(copy, blob, size_t(length));
  if (data) {
    *data = copy;
  } else {
    KmFree(copy);
  }
  return length;
}
