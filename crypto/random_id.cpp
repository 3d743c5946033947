/*
 * Keeps a 32-byte pool under a lock, filled from rand() on first use. Each draw hashes the whole
 * pool with MD5, shifts the upper half down, appends the digest, and builds the id from digest
 * bytes 0-7.
 */
#include "crypto/random_id.h"

#include <cstdlib>
#include <cstring>

#include "crypto/md5.h"
#include "foundation/event_lock.h"

namespace {

struct RandomPool {
  EventLock lock;
  uint8_t bytes[32];
  RandomPool() {
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rand());
  }
};

RandomPool& Pool() {
  static RandomPool pool;
  return pool;
}

uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void MixRandomPool(const uint8_t seed[4]) {
  RandomPool& pool = Pool();
  EventLockGuard guard(pool.lock);
  Md5Digest(seed, 4, pool.bytes);
}

int64_t NextRandomId() {
  RandomPool& pool = Pool();
  uint8_t digest[kMd5Size];
  {
    EventLockGuard guard(pool.lock);
    Md5Digest(pool.bytes, sizeof pool.bytes, digest);
    std::memcpy(pool.bytes, pool.bytes + 16, 16);
    std::memcpy(pool.bytes + 16, digest, 16);
  }
  uint64_t low = ReadLe32(digest);
  // Clearing bit 31 of the high word keeps the 63-bit result non-negative.
  uint64_t high = ReadLe32(digest + 4) & 0x7FFFFFFFu;
  return static_cast<int64_t>(high << 32 | low);
}
