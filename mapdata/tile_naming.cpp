/*
 * Packs tile coordinates into 64-bit store ids and builds the store directory and file paths from
 * the map path and the map number.
 */
#include "mapdata/tile_naming.h"

#include <cstdio>

#include "mapdata/map_alias.h"

int64_t MakeTileId(int32_t x, int32_t y, int32_t z, int32_t internal_map) {
  uint64_t low =
      uint64_t(uint32_t(z)) << 48 | uint64_t(uint32_t(x) & 0xFFFFFF) << 24 | (uint32_t(y) & 0xFFFFFF);
  // At zoom 24 or below, the internal map number fills bits 53 and up, and the coordinates are
  // masked to 24 bits.
  if (z <= 24) return int64_t(uint64_t(int64_t(internal_map)) << 53 | low);
  uint64_t high_x = uint64_t(int64_t(x >> 24)) << 57;
  uint64_t high_y = uint64_t(int64_t(y >> 24)) << 53;
  return int64_t(high_x | high_y | low);
}

std::string NormalizeMapPath(const std::string& map_path) {
  std::string path = map_path;
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string TileStoreDirectory(const std::string& map_path, int32_t internal_map) {
  char dir[32];
  snprintf(dir, sizeof dir, "/%03d", InternalToMapNumber(internal_map));
  return NormalizeMapPath(map_path) + dir;
}

std::string TileStorePath(const std::string& map_path, int32_t x, int32_t y, int32_t z,
                          int32_t internal_map) {
  int map_number = InternalToMapNumber(internal_map);
  char file[64];
  if (z <= 8) {
    snprintf(file, sizeof file, "/%03d_01_8.sdb", map_number);
  } else {
    // Above zoom 8 the file is named by its 256-tile block: x 1000 at zoom 12 gives block column
    // 0003.
    snprintf(file, sizeof file, "/%03d_%02d_%04d_%04d.sdb", map_number, z, x >> 8, y >> 8);
  }
  return TileStoreDirectory(map_path, internal_map) + file;
}
