// Builds tile stores for one map number: the writing side of the page
// transform, used by the store builder (the server itself never writes).
//
// Tiles go into plain SQLite databases beside their final files
// ("<store>.tmp"); finishing a store commits it, enciphers every page head
// and renames it into place, so a reader never sees a half-built store. A
// store that exists already is deciphered first and extended, so imports
// add to what is there (a tile of the same id is replaced). At most
// kMaxOpenStores stores are being built at once; the least recently used is
// finished to make room. Not thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "mapdata/page_transform.h"

struct sqlite3;
struct sqlite3_stmt;

class TileStoreWriter {
 public:
  static constexpr int kMaxOpenStores = 32;

  // `map_number` names the directory as clients do (100 for internal map 0);
  // `page_size` (1024 to 65536, a power of two) applies to new stores.
  TileStoreWriter(std::string map_path, int32_t map_number, const TileStoreKey& key, uint32_t page_size);
  ~TileStoreWriter();  // drops unfinished stores and their temporary files
  TileStoreWriter(const TileStoreWriter&) = delete;
  TileStoreWriter& operator=(const TileStoreWriter&) = delete;

  static bool ValidPageSize(uint32_t page_size);

  // Adds one tile; `lasttm` is the tile's time in seconds since 1970.
  bool Put(int32_t x, int32_t y, int32_t z, const void* data, size_t length, uint32_t lasttm,
           std::string* error);

  // Finishes every store still being built.
  bool Finish(std::string* error);

  int32_t internal_map() const { return internal_map_; }
  int stores_finished() const { return stores_finished_; }

 private:
  struct Building {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    std::string temp_path;
    uint64_t use_mark = 0;
  };

  Building* Open(const std::string& path, std::string* error);
  bool FinishStore(const std::string& path, Building& b, std::string* error);
  static void Discard(Building& b);

  std::string map_path_;
  int32_t internal_map_;
  PageTransform transform_;
  uint32_t page_size_;
  std::map<std::string, Building> open_;  // by final path
  uint64_t use_counter_ = 0;
  int stores_finished_ = 0;
};
