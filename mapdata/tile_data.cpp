/*
 * Owns a KmMalloc block through a shared pointer freed by KmFree; rejected input is freed
 * immediately.
 */
#include "mapdata/tile_data.h"

#include "foundation/alloc.h"

TileData::TileData(uint8_t* data, int length) {
  if (!data || length <= 0) {
    KmFree(data);
    return;
  }
  bytes_ = std::shared_ptr<const uint8_t>(data, [](const uint8_t* p) { KmFree(const_cast<uint8_t*>(p)); });
  length_ = length;
}
