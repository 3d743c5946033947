// MD5 of several buffers at once in SIMD lanes ("multi-buffer" MD5).
//
// MD5 is serial within a message, so one digest gets no help from SIMD;
// independent messages run one per 32-bit lane. A lane whose message ends
// takes the next waiting one; when fewer than three lanes are left busy,
// the rest goes on in libcrypto from the lane's state. Digests are exactly those
// of Md5Digest on every instruction set (lane_set.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/lane_set.h"
#include "crypto/md5.h"

struct DigestJob {
  const uint8_t* data;
  size_t length;
  uint8_t* digest;  // kMd5Size bytes; may lie right behind the data
};

// Computes every job's digest as Md5Digest(data, length, digest) would.
// Safe to call from any thread.
void Md5Many(const DigestJob* jobs, size_t count, LaneSet set = BestLaneSet());
