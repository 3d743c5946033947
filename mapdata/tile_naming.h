// Where a tile lives: its 64-bit id inside a store and the store's file.
//
// Stores sit below the map-data path P in "P/MMM" (M the map number of the
// tile's internal map number). Zooms up to 8 share one file "MMM_01_8.sdb";
// above 8 each block of 256 x 256 tiles has its own "MMM_ZZ_XXXX_YYYY.sdb"
// (block column and row = X and Y shifted right by 8). Pure functions.
#pragma once
#include <cstdint>
#include <string>

// Up to zoom 24: I * 2^53 | Z * 2^48 | (X mod 2^24) * 2^24 | (Y mod 2^24).
// Above 24 the high bits of X and Y take the place of the map number:
// (X >> 24) * 2^57 | (Y >> 24) * 2^53 | Z * 2^48 | (X mod 2^24) * 2^24 | (Y mod 2^24).
int64_t MakeTileId(int32_t x, int32_t y, int32_t z, int32_t internal_map);

// The map-data path as stores use it: every "\" turned into "/".
std::string NormalizeMapPath(const std::string& map_path);

// "P/MMM" for an internal map number.
std::string TileStoreDirectory(const std::string& map_path, int32_t internal_map);

// The store file that holds tile (x, y, z) of an internal map number.
std::string TileStorePath(const std::string& map_path, int32_t x, int32_t y, int32_t z, int32_t internal_map);
