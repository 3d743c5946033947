// Tile requests 281 (short form, elevation tiles) and 711, and the bodies of
// their replies 282 and 712 (sent with flags 3, param 0). Pure functions.
//
// A request body shorter than its form reads as if padded with zero bytes;
// longer bodies are read only as far as the form goes. The request keeps the
// map as the client named it; turning it into an internal map number is the
// map data's business.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kTileRequest281Size = 16;
constexpr size_t kTileRequest711Size = 36;

struct TileRequest {
  int32_t x;
  int32_t y;
  int32_t z;
  bool elevation;                    // the short form 281
  int32_t map_number;                // 711: the map number at 12
  int32_t elevation_source;          // 281: the source selector at 8
  uint8_t raw[kTileRequest711Size];  // the request bytes, zero-padded
};

// 281: u16 Y at 0, u16 X at 2, int32 Z at 4, int32 source selector at 8,
// int32 unused at 12.
TileRequest ParseTileRequest281(const uint8_t* body, size_t length);

// 711: int32 X, Y, Z at 0, 4, 8 and the map number at 12; bytes 16 to 35
// are echoed.
TileRequest ParseTileRequest711(const uint8_t* body, size_t length);

// The request bodies as a client sends them; bytes 16 to 35 of a 711 request
// carry `echo` (zero-filled when shorter).
std::vector<uint8_t> MakeTileRequest711(int32_t x, int32_t y, int32_t z, int32_t map_number,
                                        const std::vector<uint8_t>& echo = {});
std::vector<uint8_t> MakeTileRequest281(uint16_t x, uint16_t y, int32_t z, int32_t source_selector);

// 282: the 16 request bytes followed by the tile (nothing when length <= 0).
std::vector<uint8_t> BuildTileReply282(const TileRequest& request, const uint8_t* tile, int length);

// 712: request bytes 0-15, int32 tile length at 16 (0 without a tile),
// request bytes 20-35, then the tile.
std::vector<uint8_t> BuildTileReply712(const TileRequest& request, const uint8_t* tile, int length);

// The tile length field of a 712 reply body and where its tile starts.
constexpr size_t kTileReply712LengthOffset = 16;
constexpr size_t kTileReply712TileOffset = kTileRequest711Size;
