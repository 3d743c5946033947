// TileData: the bytes of one tile, shared read-only.
//
// A tile read from a store is held by the reader that read it, by the plain
// tile cache and by every reply built from it at the same time; the bytes
// are never changed once made, so sharing them needs no lock. Length 0 means
// no tile: absent, empty, unreadable, or the map data is not being served.
#pragma once
#include <cstdint>
#include <memory>

class TileData {
 public:
  TileData() = default;
  // Takes over a KmMalloc block of `length` bytes (released with KmFree
  // when the last holder lets go). A null block or a length <= 0 is no tile.
  TileData(uint8_t* data, int length);

  const uint8_t* data() const { return bytes_.get(); }
  int length() const { return length_; }
  bool empty() const { return length_ == 0; }

 private:
  std::shared_ptr<const uint8_t> bytes_;
  int length_ = 0;
};
