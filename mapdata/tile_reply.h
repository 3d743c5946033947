// Tile requests 281 (short form, elevation tiles) and 711, and the bodies of
// their replies 282 and 712. Pure functions: the session parses the request,
// asks the map-data thread for the tile and sends the built body (flags 3,
// param 0).
//
// A request body shorter than its form reads as if padded with zero bytes;
// longer bodies are read only as far as the form goes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kTileRequest281Size = 16;
constexpr size_t kTileRequest711Size = 36;

// Elevation sources of the short form: selector 0 and any other value.
constexpr int32_t kElevationMapSrtm = 19;
constexpr int32_t kElevationMapAster = 20;

struct TileRequest {
  int32_t x;
  int32_t y;
  int32_t z;
  int32_t internal_map;
  uint8_t raw[kTileRequest711Size];  // the request bytes, zero-padded
};

// 281: u16 Y at 0, u16 X at 2, int32 Z at 4, int32 source selector at 8
// (0: internal map 19, otherwise 20), int32 unused at 12.
TileRequest ParseTileRequest281(const uint8_t* body, size_t length);

// 711: int32 X, Y, Z at 0, 4, 8 and the map number at 12 (taken to its
// internal number); bytes 16 to 35 are echoed.
TileRequest ParseTileRequest711(const uint8_t* body, size_t length);

// 282: the 16 request bytes followed by the tile (nothing when length <= 0).
std::vector<uint8_t> BuildTileReply282(const TileRequest& request, const uint8_t* tile, int length);

// 712: request bytes 0-15, int32 tile length at 16 (0 without a tile),
// request bytes 20-35, then the tile.
std::vector<uint8_t> BuildTileReply712(const TileRequest& request, const uint8_t* tile, int length);
