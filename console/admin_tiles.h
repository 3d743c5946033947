// AdminTiles: the tiles of the maps the server serves, for the
// administration page's map.
//
// Read from the server's own tile stores with the map-data readers the
// server uses (the same page transform and key), so the page shows exactly
// the bytes a client gets. Only maps with an enabled entry in the server's
// map table are served; the table and the map-data path come from the
// server's state block (101), as the server holds them.
//
// Thread rule: safe from any thread (one lock around the store cache).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mapdata/map_table.h"
#include "mapdata/served_maps.h"
#include "mapdata/tile_data.h"
#include "mapdata/tile_store_cache.h"

class AdminTiles {
 public:
  // Takes the server state block's map table and path; closes the stores.
  void Configure(const MapTableEntry* table, int count, const std::string& map_path,
                 const std::string& key_text);
  // The enabled entries of the map table, in table order.
  std::vector<MapTableEntry> Maps() const;
  // Tile (x, y, z) of a map number; empty when the map is not served or the
  // stores hold no such tile.
  TileData Read(int32_t map_number, int32_t z, int32_t x, int32_t y);

 private:
  mutable std::mutex lock_;
  std::vector<MapTableEntry> maps_;
  ServedMaps served_;
  TileStoreCache stores_;
  uint64_t opened_in_ = 0;
  bool configured_ = false;
};

// "image/png", "image/jpeg", "image/webp" or a plain byte type, by the
// tile's first bytes.
std::string TileContentType(const TileData& tile);
