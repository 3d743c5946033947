/*
 * Hashes a buffer with MD5, reads digest bytes 0 to 3 as a little-endian integer, and masks off
 * its top bit.
 */
#include "mapdata/map_checksum.h"

#include "foundation/md5.h"

uint32_t MapChecksum31(const void* data, size_t length) {
  uint8_t digest[kMd5Size];
  Md5Digest(data, length, digest);
  uint32_t value = uint32_t(digest[0]) | uint32_t(digest[1]) << 8 | uint32_t(digest[2]) << 16 |
                   uint32_t(digest[3]) << 24;
  return value & 0x7FFFFFFFu;
}
