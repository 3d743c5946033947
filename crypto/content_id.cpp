#include "crypto/content_id.h"

#include <cstring>

#include "crypto/md5.h"

int64_t ContentId63(const void* data, size_t length) {
  uint8_t digest[kMd5Size];
  Md5Digest(data, length, digest);
  uint64_t id;
  std::memcpy(&id, digest, sizeof id);  // the wire and this platform are little-endian
  return static_cast<int64_t>(id & ~(uint64_t(1) << 63));
}
