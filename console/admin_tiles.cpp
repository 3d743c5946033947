/*
 * Holds the served map list and the tile stores behind one mutex. Configure must run before Read
 * serves anything; it replaces the map list and reopens the stores. Read then fetches tiles
 * through the store cache.
 */
#include "console/admin_tiles.h"

#include <cstring>

#include "mapdata/map_alias.h"
#include "mapdata/tile_reader_pool.h"

void AdminTiles::Configure(const MapTableEntry* table, int count, const std::string& map_path,
                           const std::string& key_text) {
  std::lock_guard<std::mutex> guard(lock_);
  maps_.clear();
  // Only enabled entries are kept, and at most kMaxMapTableEntries of them.
  for (int i = 0; i < count && i < kMaxMapTableEntries; ++i)
    if (table[i].enabled) maps_.push_back(table[i]);
  served_ = ServedMaps::FromTable(reinterpret_cast<const uint8_t*>(table), count);
  stores_.Init(map_path, key_text);
  // An empty map-data path leaves every read empty.
  configured_ = !map_path.empty();
}

std::vector<MapTableEntry> AdminTiles::Maps() const {
  std::lock_guard<std::mutex> guard(lock_);
  return maps_;
}

TileData AdminTiles::Read(int32_t map_number, int32_t z, int32_t x, int32_t y) {
  // The lock is held across the store read, so tile reads run one at a time.
  std::lock_guard<std::mutex> guard(lock_);
  if (!configured_ || !served_.Serves(map_number)) return TileData();
  const TileQuery query{x, y, z, MapNumberToInternal(map_number)};
  return ReadTileThroughCache(stores_, nullptr, query, &opened_in_);
}

std::string TileContentType(const TileData& tile) {
  const uint8_t* d = tile.data();
  const int n = tile.length();
  // Tiles are typed by their leading signature bytes; anything unmatched is sent as plain bytes.
  if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return "image/png";
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return "image/jpeg";
  if (n >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0) return "image/webp";
  return "application/octet-stream";
}
