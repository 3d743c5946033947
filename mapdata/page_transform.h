// The page transform of tile stores.
//
// A store is an SQLite database in which the first 1024 bytes of every page
// image (the whole page for 1024-byte pages) are enciphered with the packet
// cipher under the tile-store key; each page starts the cipher afresh. Page 1
// is transformed too, so a reader learns the page size only from the
// deciphered header. A PageTransform is immutable and safe to share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/cipher_lanes.h"
#include "crypto/idea_cipher.h"
#include "mapdata/tile_store_key.h"

constexpr size_t kTransformedPageBytes = 1024;
// Bytes of the database header that hold the magic text and the page size.
constexpr size_t kStoreHeaderBytes = 100;

class PageTransform {
 public:
  explicit PageTransform(const TileStoreKey& key) : cipher_(key.bytes) {}

  // How many bytes from a page's start are transformed.
  static size_t HeadLength(uint32_t page_size) {
    return page_size < kTransformedPageBytes ? page_size : kTransformedPageBytes;
  }

  // Transform the first `length` bytes of a page, given from the page's
  // start; `length` may stop short of the head (a cut file or a slice), as
  // the cipher is a stream from the page start.
  void Decipher(uint8_t* page_start, size_t length) const { DecipherWide(cipher_, page_start, length); }
  void Encipher(uint8_t* page_start, size_t length) const { cipher_.Encipher(page_start, length); }

  // The heads of consecutive pages of `page_size` bytes in `bytes` bytes
  // that start at a page start (the last page may be cut), exactly as
  // Encipher / Decipher on each head. Enciphering takes the heads side by
  // side in the lanes (each page starts the cipher afresh, so they are
  // independent streams); deciphering runs each head's blocks in the lanes.
  void EncipherPages(uint8_t* pages, size_t bytes, uint32_t page_size) const;
  void DecipherPages(uint8_t* pages, size_t bytes, uint32_t page_size) const;

 private:
  PacketCipher cipher_;
};

// The page size of a plain database header (at least kStoreHeaderBytes), or 0
// when the bytes are not an SQLite header with a page size of 512 to 65536.
uint32_t StorePageSize(const uint8_t* header);

// Transforms every page head of the file at `path` in place: enciphers a
// plain database, or deciphers a store back into a plain database. Used by
// the store builder only; the server never writes a store. On failure returns
// false and sets `error`.
bool EncipherStoreFile(const std::string& path, const PageTransform& transform, std::string* error);
bool DecipherStoreFile(const std::string& path, const PageTransform& transform, std::string* error);
