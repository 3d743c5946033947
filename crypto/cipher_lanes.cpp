#include "crypto/cipher_lanes.h"

#include <algorithm>
#include <cstring>

#include "crypto/lane_driver.h"
#include "crypto/lane_kernels.h"

namespace {

constexpr int kSubkeys = 6 * kPacketCipherRounds + 4;
// Blocks per kernel call and lane, enough to spread the call's key set-up.
constexpr int kMaxSteps = 32;

using KernelFunction = void (*)(const uint16_t* keys, uint16_t* reg, uint8_t* const* lanes, int steps, bool zero_keys);

struct CfbLane {
  const CipherJob* job = nullptr;
  size_t block = 0;       // next full block
  size_t blocks = 0;      // full blocks of the buffer
  bool zero_key = false;  // a multiplication subkey is 0 (65536)
};

// Drives one kernel of L lanes over a list of jobs (lane_driver.h).
template <int L>
class CfbLanes : public LaneDriver<CfbLanes<L>, CfbLane, L> {
  using Base = LaneDriver<CfbLanes<L>, CfbLane, L>;
  friend Base;
  using Base::lanes_;

 public:
  CfbLanes(const CipherJob* jobs, size_t count, KernelFunction kernel) : jobs_(jobs), count_(count), kernel_(kernel) {}

  // A kernel step costs about as much as two scalar blocks.
  void Run() { Base::RunLanes(kMaxSteps, 2); }

 private:
  void Kernel(int steps) {
    uint8_t* at[L];
    for (int l = 0; l < L; ++l) at[l] = lanes_[l].job ? lanes_[l].job->data + 8 * lanes_[l].block : scratch_;
    kernel_(keys_, reg_, at, steps, ZeroKeys());
  }

  bool ZeroKeys() const {
    for (int l = 0; l < L; ++l)
      if (lanes_[l].job && lanes_[l].zero_key) return true;
    return false;
  }

  // Gives lane `l` the next job with a full block; shorter ones are done at
  // once by the scalar code.
  void Refill(int l) {
    lanes_[l] = CfbLane{};
    while (next_ < count_) {
      const CipherJob& job = jobs_[next_++];
      if (job.length < 8) {
        job.cipher->Encipher(job.data, job.length);
        continue;
      }
      lanes_[l] = CfbLane{&job, 0, job.length / 8};
      const IdeaSubkeys& k = job.cipher->subkeys();
      for (int i = 0; i < kSubkeys; ++i) {
        keys_[i * L + l] = uint16_t(k.z[i]);  // 65536 becomes 0
        lanes_[l].zero_key |= k.z[i] == 65536;
      }
      for (int w = 0; w < 4; ++w) reg_[w * L + l] = 0;
      return;
    }
  }

  // The rest of lane `l`'s buffer (full blocks and the tail) from the lane's
  // register.
  void FinishScalar(int l) {
    const CfbLane& lane = lanes_[l];
    uint32_t reg[4];
    for (int w = 0; w < 4; ++w) reg[w] = reg_[w * L + l];
    size_t done = 8 * lane.block;
    IdeaCfbEncipherFrom(lane.job->cipher->subkeys(), reg, lane.job->data + done, lane.job->length - done);
    lanes_[l] = CfbLane{};
  }

  const CipherJob* jobs_;
  size_t count_;
  size_t next_ = 0;
  KernelFunction kernel_;
  alignas(64) uint16_t keys_[kSubkeys * L] = {};
  alignas(64) uint16_t reg_[4 * L] = {};
  uint8_t scratch_[kMaxSteps * 8] = {};  // what idle lanes encipher
};

}  // namespace

void EncipherMany(const CipherJob* jobs, size_t count, LaneSet set) {
  // The narrowest kernel that holds the batch: idle lanes cost their
  // staging at the same rate as busy ones.
  const bool avx2 = set != LaneSet::kScalar && LaneSetSupported(LaneSet::kAvx2);
  if (count > size_t(kIdeaLanesAvx2) && set == LaneSet::kAvx512 && LaneSetSupported(set)) {
    CfbLanes<kIdeaLanesAvx512>(jobs, count, IdeaCfbStepsAvx512).Run();
  } else if (count > size_t(kIdeaLanesAvx2Half) && avx2) {
    CfbLanes<kIdeaLanesAvx2>(jobs, count, IdeaCfbStepsAvx2).Run();
  } else if (count >= 2 && avx2) {
    CfbLanes<kIdeaLanesAvx2Half>(jobs, count, IdeaCfbStepsAvx2Half).Run();
  } else {
    for (size_t i = 0; i < count; ++i) jobs[i].cipher->Encipher(jobs[i].data, jobs[i].length);
  }
}
