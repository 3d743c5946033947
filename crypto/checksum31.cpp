/*
 * Hashes the bytes with MD5 and keeps the low 31 bits of the first four digest bytes, read
 * little-endian.
 */
#include "crypto/checksum31.h"

#include "crypto/md5.h"

uint32_t Checksum31(const void* data, size_t length) {
  uint8_t digest[kMd5Size];
  Md5Digest(data, length, digest);
  uint32_t value = static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
                   static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
  return value & 0x7FFFFFFFu;
}
