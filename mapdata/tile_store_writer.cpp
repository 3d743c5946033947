/*
 * Builds enciphered SQLite tile stores for one map number. Put maps each tile to its store path
 * and id, and Open returns that store's working copy at "<path>.tmp": a reused entry of open_, or
 * a new database, first filled with a deciphered copy of the store when the final file exists.
 * FinishStore commits, enciphers and renames a working copy over its final file. The open_ entries
 * are ordered for eviction by use_mark, taken from use_counter_. Finish ends every one of them,
 * and the destructor discards whatever is left along with its temporary file.
 */
#include "mapdata/tile_store_writer.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "foundation/file_util.h"
#include "mapdata/map_alias.h"
#include "mapdata/tile_naming.h"

namespace fs = std::filesystem;

namespace {

// Fills *error with the path, the step and SQLite's message, or "out of memory" when there is no
// connection handle, and always returns false so callers can return it or chain it after a test.
bool SqlFail(sqlite3* db, const std::string& path, const char* what, std::string* error) {
  *error = path + ": " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  return false;
}

// The "if not exists" clause lets a deciphered existing store keep its table and rows, which new
// tiles then join or replace by id.
const char kCreateTable[] =
    "create table if not exists map (id integer primary key, ver integer, lasttm integer, datalen integer, "
    "data blob)";

}  // namespace

TileStoreWriter::TileStoreWriter(std::string map_path, int32_t map_number, const TileStoreKey& key,
                                 uint32_t page_size)
    : map_path_(NormalizeMapPath(map_path)),
      internal_map_(MapNumberToInternal(map_number)),
      transform_(key),
      page_size_(page_size) {}

// Unfinished stores are discarded, not finished, so their tiles are lost; Finish must run first to
// keep them.
TileStoreWriter::~TileStoreWriter() {
  for (auto& [path, b] : open_) Discard(b);
}

// n & (n - 1) is zero only for powers of two: 4096 & 4095 is 0 and passes, 3000 & 2999 is not 0
// and fails.
bool TileStoreWriter::ValidPageSize(uint32_t page_size) {
  return page_size >= 1024 && page_size <= 65536 && (page_size & (page_size - 1)) == 0;
}

// Works on a half-built Building: each handle is released only when set and then nulled. The
// temporary file is removed unless FinishStore has already renamed it and cleared temp_path.
void TileStoreWriter::Discard(Building& b) {
  if (b.insert) sqlite3_finalize(b.insert);
  if (b.db) sqlite3_close(b.db);
  b.insert = nullptr;
  b.db = nullptr;
  if (!b.temp_path.empty()) unlink(b.temp_path.c_str());
}

TileStoreWriter::Building* TileStoreWriter::Open(const std::string& path, std::string* error) {
  auto it = open_.find(path);
  if (it != open_.end()) {
    it->second.use_mark = ++use_counter_;
    return &it->second;
  }
  // At the limit, the entry with the smallest use_mark is finished before the new one starts. It
  // is erased even when finishing fails, and then Open fails with that error.
  if (int(open_.size()) >= kMaxOpenStores) {
    auto oldest = open_.begin();
    for (auto i = open_.begin(); i != open_.end(); ++i)
      if (i->second.use_mark < oldest->second.use_mark) oldest = i;
    bool ok = FinishStore(oldest->first, oldest->second, error);
    open_.erase(oldest);
    if (!ok) return nullptr;
  }
  std::string dir = fs::path(path).parent_path().string();
  if (!MakeDirectories(dir.c_str())) {
    *error = dir + ": cannot create the directory";
    return nullptr;
  }
  Building b;
  b.temp_path = path + ".tmp";
  // A leftover .tmp is removed first, so a new store never starts from stale pages.
  unlink(b.temp_path.c_str());
  std::error_code ec;
  // With an error code, an unreadable path counts as absent, so a new empty store is built for it.
  if (fs::exists(path, ec)) {
    // Extend the existing store: work on a deciphered copy.
    if (!fs::copy_file(path, b.temp_path, fs::copy_options::overwrite_existing, ec)) {
      *error = path + ": cannot copy the existing store: " + ec.message();
      return nullptr;
    }
    if (!DecipherStoreFile(b.temp_path, transform_, error)) {
      unlink(b.temp_path.c_str());
      *error = path + ": the existing store is not a tile store of this key";
      return nullptr;
    }
  }
  int rc = sqlite3_open_v2(b.temp_path.c_str(), &b.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string pragmas = "pragma page_size=" + std::to_string(page_size_) +
                        "; pragma journal_mode=off; pragma synchronous=off; " + kCreateTable + "; begin";
  if (rc == SQLITE_OK) rc = sqlite3_exec(b.db, pragmas.c_str(), nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(b.db,
                            "insert or replace into map (id, ver, lasttm, datalen, data) values (?,0,?,?,?)",
                            -1, &b.insert, nullptr);
  if (rc != SQLITE_OK) {
    SqlFail(b.db, path, "cannot start the store", error);
    Discard(b);
    return nullptr;
  }
  b.use_mark = ++use_counter_;
  // The Building is copied into the map, and the returned pointer stays valid until eviction or
  // Finish erases that entry, because std::map nodes do not move.
  return &(open_[path] = b);
}

bool TileStoreWriter::Put(int32_t x, int32_t y, int32_t z, const void* data, size_t length, uint32_t lasttm,
                          std::string* error) {
  std::string path = TileStorePath(map_path_, x, y, z, internal_map_);
  Building* b = Open(path, error);
  if (!b) return false;
  sqlite3_stmt* s = b->insert;
  sqlite3_bind_int64(s, 1, MakeTileId(x, y, z, internal_map_));
  sqlite3_bind_int64(s, 2, lasttm);
  sqlite3_bind_int64(s, 3, int64_t(length));
  // An empty tile binds "" rather than null, so the row holds a zero-length blob instead of NULL.
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so data need only live for this call.
  sqlite3_bind_blob64(s, 4, data ? data : "", length, SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  // Reset makes the statement ready for the next Put; the next call's bindings replace these.
  sqlite3_reset(s);
  return rc == SQLITE_DONE || SqlFail(b->db, path, "cannot insert a tile", error);
}

bool TileStoreWriter::FinishStore(const std::string& path, Building& b, std::string* error) {
  // The statement is finalized before commit and close, so the connection can close. Only then is
  // the file enciphered and renamed over path, so a reader sees either the old store or the
  // finished one.
  sqlite3_finalize(b.insert);
  b.insert = nullptr;
  int rc = sqlite3_exec(b.db, "commit", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    SqlFail(b.db, path, "cannot commit", error);
    Discard(b);
    return false;
  }
  sqlite3_close(b.db);
  b.db = nullptr;
  if (!EncipherStoreFile(b.temp_path, transform_, error)) {
    Discard(b);
    return false;
  }
  if (rename(b.temp_path.c_str(), path.c_str()) != 0) {
    *error = path + ": cannot move the finished store into place";
    Discard(b);
    return false;
  }
  // Cleared so that a later Discard of this Building unlinks nothing.
  b.temp_path.clear();
  ++stores_finished_;
  return true;
}

bool TileStoreWriter::Finish(std::string* error) {
  bool ok = true;
  for (auto& [path, b] : open_) {
    if (ok) {
      // After the first failure, the remaining stores are discarded rather than finished, and
      // *error keeps that first failure; open_ is emptied either way.
      ok = FinishStore(path, b, error);
    } else {
      Discard(b);
    }
  }
  open_.clear();
  return ok;
}
