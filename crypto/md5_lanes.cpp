// The low-level MD5_* calls are deprecated in OpenSSL 3; MD5_Transform is
// still the library's own block function, used here to finish lanes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/md5_lanes.h"

#include <algorithm>
#include <cstring>

#include "crypto/lane_driver.h"
#include "crypto/lane_kernels.h"

namespace {

constexpr size_t kBlock = 64;
constexpr int kMaxSteps = 8;  // blocks staged per kernel call and lane
constexpr int kMinBusy = 3;
constexpr uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

using KernelFunction = void (*)(uint32_t* state, const uint32_t* words, int steps);

struct Md5Lane {
  const DigestJob* job = nullptr;
  size_t block = 0;          // next block of the padded message
  size_t blocks = 0;         // blocks of the padded message
  size_t full = 0;           // blocks read straight from the data
  uint8_t tail[2 * kBlock];  // the last data bytes, the padding and the bit length
};

// Drives one kernel of L lanes over a list of jobs (lane_driver.h).
template <int L>
class Md5Lanes : public LaneDriver<Md5Lanes<L>, Md5Lane, L> {
  using Base = LaneDriver<Md5Lanes<L>, Md5Lane, L>;
  friend Base;
  using Base::lanes_;

 public:
  Md5Lanes(const DigestJob* jobs, size_t count, KernelFunction kernel)
      : jobs_(jobs), count_(count), kernel_(kernel) {}

  // A kernel step costs about as much as three blocks in libcrypto.
  void Run() { Base::RunLanes(kMaxSteps, kMinBusy); }

 private:
  void Kernel(int steps) {
    Stage(steps);
    kernel_(state_, words_, steps);
  }

  void Refill(int l) {
    Md5Lane& lane = lanes_[l];
    lane.job = nullptr;
    if (next_ >= count_) return;
    const DigestJob& job = jobs_[next_++];
    lane.job = &job;
    lane.block = 0;
    lane.full = job.length / kBlock;
    lane.blocks = (job.length + 8) / kBlock + 1;
    size_t rest = job.length - lane.full * kBlock;
    size_t tail_length = (lane.blocks - lane.full) * kBlock;
    memset(lane.tail, 0, tail_length);
    memcpy(lane.tail, job.data + lane.full * kBlock, rest);
    lane.tail[rest] = 0x80;
    uint64_t bits = uint64_t(job.length) * 8;  // little-endian, as the words are read
    memcpy(lane.tail + tail_length - 8, &bits, 8);
    for (int w = 0; w < 4; ++w) state_[w * L + l] = kInit[w];
  }

  const uint8_t* BlockOf(const Md5Lane& lane, size_t block) const {
    return block < lane.full ? lane.job->data + block * kBlock : lane.tail + (block - lane.full) * kBlock;
  }

  void Stage(int steps) {
    for (int l = 0; l < L; ++l) {
      const Md5Lane& lane = lanes_[l];
      if (!lane.job) continue;
      for (int s = 0; s < steps; ++s) {
        const uint8_t* p = BlockOf(lane, lane.block + size_t(s));
        uint32_t* out = words_ + s * 16 * L + l;
        for (int w = 0; w < 16; ++w) memcpy(out + w * L, p + 4 * w, 4);
      }
    }
  }

  // The lane's remaining blocks through libcrypto's block function, then
  // the digest (the state words, little-endian).
  void FinishScalar(int l) {
    Md5Lane& lane = lanes_[l];
    MD5_CTX ctx;
    MD5_Init(&ctx);
    ctx.A = state_[l];
    ctx.B = state_[L + l];
    ctx.C = state_[2 * L + l];
    ctx.D = state_[3 * L + l];
    for (size_t b = lane.block; b < lane.blocks; ++b) MD5_Transform(&ctx, BlockOf(lane, b));
    const uint32_t out[4] = {uint32_t(ctx.A), uint32_t(ctx.B), uint32_t(ctx.C), uint32_t(ctx.D)};
    memcpy(lane.job->digest, out, kMd5Size);
    lane.job = nullptr;
  }

  const DigestJob* jobs_;
  size_t count_;
  size_t next_ = 0;
  KernelFunction kernel_;
  alignas(64) uint32_t state_[4 * L] = {};
  alignas(64) uint32_t words_[kMaxSteps * 16 * L] = {};
};

}  // namespace

void Md5Many(const DigestJob* jobs, size_t count, LaneSet set) {
  if (count > size_t(kMd5LanesAvx2) && set == LaneSet::kAvx512 && LaneSetSupported(set)) {
    Md5Lanes<kMd5LanesAvx512>(jobs, count, Md5BlocksAvx512).Run();
  } else if (count >= size_t(kMinBusy) && set != LaneSet::kScalar && LaneSetSupported(LaneSet::kAvx2)) {
    Md5Lanes<kMd5LanesAvx2>(jobs, count, Md5BlocksAvx2).Run();
  } else {
    for (size_t i = 0; i < count; ++i) Md5Digest(jobs[i].data, jobs[i].length, jobs[i].digest);
  }
}
