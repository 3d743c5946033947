#include "crypto/cipher_lanes.h"

#include <algorithm>
#include <cstring>

#include "crypto/lane_kernels.h"

namespace {

constexpr uint64_t kWhitening = 0x8B8B8B8B8B8B8B8Bull;
constexpr int kSubkeys = 6 * kPacketCipherRounds + 4;
// Blocks staged per kernel call and lane: long enough to spread the call's
// key set-up, short enough that the staging stays in the first-level cache.
constexpr int kMaxSteps = 16;

inline uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void StoreBe64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  memcpy(p, &v, 8);
}

using Kernel = void (*)(const uint16_t* keys, uint16_t* reg, uint16_t* io, int steps);

// Drives one kernel of L lanes over a list of jobs.
template <int L>
class CfbLanes {
 public:
  CfbLanes(const CipherJob* jobs, size_t count, Kernel kernel) : jobs_(jobs), count_(count), kernel_(kernel) {}

  void Run() {
    for (int l = 0; l < L; ++l) Refill(l);
    while (Busy() >= 2) {
      int steps = kMaxSteps;
      for (const Lane& lane : lanes_)
        if (lane.job) steps = int(std::min<size_t>(size_t(steps), lane.blocks - lane.block));
      Stage(steps);
      kernel_(keys_, reg_, io_, steps);
      Unstage(steps);
      for (int l = 0; l < L; ++l) {
        Lane& lane = lanes_[l];
        if (!lane.job || (lane.block += size_t(steps)) < lane.blocks) continue;
        FinishScalar(l);
        Refill(l);
      }
    }
    for (int l = 0; l < L; ++l)
      if (lanes_[l].job) FinishScalar(l);
  }

 private:
  struct Lane {
    const CipherJob* job = nullptr;
    size_t block = 0;   // next full block
    size_t blocks = 0;  // full blocks of the buffer
  };

  int Busy() const {
    int n = 0;
    for (const Lane& lane : lanes_) n += lane.job != nullptr;
    return n;
  }

  // Gives lane `l` the next job with a full block; shorter ones are done at
  // once by the scalar code.
  void Refill(int l) {
    lanes_[l] = Lane{};
    while (next_ < count_) {
      const CipherJob& job = jobs_[next_++];
      if (job.length < 8) {
        job.cipher->Encipher(job.data, job.length);
        continue;
      }
      lanes_[l] = Lane{&job, 0, job.length / 8};
      const IdeaSubkeys& k = job.cipher->subkeys();
      for (int i = 0; i < kSubkeys; ++i) keys_[i * L + l] = uint16_t(k.z[i]);  // 65536 becomes 0
      for (int w = 0; w < 4; ++w) reg_[w * L + l] = 0;
      return;
    }
  }

  void Stage(int steps) {
    for (int l = 0; l < L; ++l) {
      const Lane& lane = lanes_[l];
      if (!lane.job) continue;
      const uint8_t* p = lane.job->data + 8 * lane.block;
      for (int s = 0; s < steps; ++s) {
        uint64_t v = LoadBe64(p + 8 * s) ^ kWhitening;
        uint16_t* block = io_ + s * 4 * L + l;
        block[0] = uint16_t(v >> 48);
        block[L] = uint16_t(v >> 32);
        block[2 * L] = uint16_t(v >> 16);
        block[3 * L] = uint16_t(v);
      }
    }
  }

  void Unstage(int steps) {
    for (int l = 0; l < L; ++l) {
      const Lane& lane = lanes_[l];
      if (!lane.job) continue;
      uint8_t* p = lane.job->data + 8 * lane.block;
      for (int s = 0; s < steps; ++s) {
        const uint16_t* block = io_ + s * 4 * L + l;
        StoreBe64(p + 8 * s, uint64_t(block[0]) << 48 | uint64_t(block[L]) << 32 | uint64_t(block[2 * L]) << 16 |
                                 block[3 * L]);
      }
    }
  }

  // The rest of lane `l`'s buffer (full blocks and the tail) from the lane's
  // register.
  void FinishScalar(int l) {
    const Lane& lane = lanes_[l];
    uint32_t reg[4];
    for (int w = 0; w < 4; ++w) reg[w] = reg_[w * L + l];
    size_t done = 8 * lane.block;
    IdeaCfbEncipherFrom(lane.job->cipher->subkeys(), reg, lane.job->data + done, lane.job->length - done);
    lanes_[l] = Lane{};
  }

  const CipherJob* jobs_;
  size_t count_;
  size_t next_ = 0;
  Kernel kernel_;
  Lane lanes_[L];
  alignas(64) uint16_t keys_[kSubkeys * L] = {};
  alignas(64) uint16_t reg_[4 * L] = {};
  alignas(64) uint16_t io_[kMaxSteps * 4 * L] = {};
};

}  // namespace

void EncipherMany(const CipherJob* jobs, size_t count, LaneSet set) {
  // Up to 16 buffers fill the AVX2 kernel; a wider one would only carry
  // idle lanes at the same cost per step.
  if (count > size_t(kIdeaLanesAvx2) && set == LaneSet::kAvx512 && LaneSetSupported(set)) {
    CfbLanes<kIdeaLanesAvx512>(jobs, count, IdeaCfbStepsAvx512).Run();
  } else if (count >= 2 && set != LaneSet::kScalar && LaneSetSupported(LaneSet::kAvx2)) {
    CfbLanes<kIdeaLanesAvx2>(jobs, count, IdeaCfbStepsAvx2).Run();
  } else {
    for (size_t i = 0; i < count; ++i) jobs[i].cipher->Encipher(jobs[i].data, jobs[i].length);
  }
}
