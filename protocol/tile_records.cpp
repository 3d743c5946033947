/*
 * Reads tile requests 281 and 711 into TileRequest, builds the request bodies a client sends, and
 * builds the 282 and 712 reply bodies. A parse copies the body into the zero-filled raw buffer and
 * decodes fields from it in host byte order. The reply builders then repeat those raw bytes as the
 * reply head.
 */
#include "protocol/tile_records.h"

#include <algorithm>
#include <cstring>

namespace {

// Copies at most `form` bytes, so everything past a short body, or past `form`, stays zero; a
// 10-byte 281 body leaves raw bytes 10 to 35 zero.
TileRequest Padded(const uint8_t* body, size_t length, size_t form) {
  TileRequest r{};
  if (body) memcpy(r.raw, body, std::min(length, form));
  return r;
}

int32_t I32(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

uint16_t U16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

std::vector<uint8_t> Reply(const TileRequest& request, size_t head, const uint8_t* tile, int length) {
  // A null tile, or a length of zero or below, gives a body that holds only the head.
  size_t tile_bytes = tile && length > 0 ? size_t(length) : 0;
  std::vector<uint8_t> body(head + tile_bytes);
  memcpy(body.data(), request.raw, head);
  if (tile_bytes) memcpy(body.data() + head, tile, tile_bytes);
  return body;
}

}  // namespace

TileRequest ParseTileRequest281(const uint8_t* body, size_t length) {
  TileRequest r = Padded(body, length, kTileRequest281Size);
  r.y = U16(r.raw);
  r.x = U16(r.raw + 2);
  r.z = I32(r.raw + 4);
  r.elevation = true;
  r.elevation_source = I32(r.raw + 8);
  return r;
}

TileRequest ParseTileRequest711(const uint8_t* body, size_t length) {
  TileRequest r = Padded(body, length, kTileRequest711Size);
  r.x = I32(r.raw);
  r.y = I32(r.raw + 4);
  r.z = I32(r.raw + 8);
  r.map_number = I32(r.raw + 12);
  return r;
}

std::vector<uint8_t> MakeTileRequest711(int32_t x, int32_t y, int32_t z, int32_t map_number,
                                        const std::vector<uint8_t>& echo) {
  std::vector<uint8_t> body(kTileRequest711Size, 0);
  const int32_t fields[4] = {x, y, z, map_number};
  memcpy(body.data(), fields, sizeof fields);
  // An echo longer than 20 bytes is cut at 20; a 5-byte echo fills bytes 16 to 20 and leaves 21 to
  // 35 zero.
  if (!echo.empty())
    memcpy(body.data() + 16, echo.data(), std::min<size_t>(echo.size(), kTileRequest711Size - 16));
  return body;
}

std::vector<uint8_t> MakeTileRequest281(uint16_t x, uint16_t y, int32_t z, int32_t source_selector) {
  std::vector<uint8_t> body(kTileRequest281Size, 0);
  memcpy(&body[0], &y, 2);
  memcpy(&body[2], &x, 2);
  memcpy(&body[4], &z, 4);
  memcpy(&body[8], &source_selector, 4);
  return body;
}

std::vector<uint8_t> BuildTileReply282(const TileRequest& request, const uint8_t* tile, int length) {
  return Reply(request, kTileRequest281Size, tile, length);
}

std::vector<uint8_t> BuildTileReply712(const TileRequest& request, const uint8_t* tile, int length) {
  std::vector<uint8_t> body = Reply(request, kTileRequest711Size, tile, length);
  // Written after Reply, so it replaces request bytes 16 to 19; a 500-byte tile gives a 536-byte
  // body with 500 at offset 16.
  int32_t field = tile && length > 0 ? length : 0;
  memcpy(body.data() + kTileReply712LengthOffset, &field, 4);  // counts the tile only, never the echoed bytes
  return body;
}
