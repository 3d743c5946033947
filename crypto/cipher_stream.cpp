#include "crypto/cipher_stream.h"

#include <algorithm>

#include "crypto/lane_kernels.h"

namespace {

constexpr int kSubkeys = 6 * kPacketCipherRounds + 4;
// Blocks of one Run at most: long enough to spread a call's key set-up over
// many blocks, short enough that buffers joining soon find a lane.
constexpr int kMaxRunBlocks = 64;

using KernelFunction = void (*)(const uint16_t* keys, uint16_t* reg, uint8_t* const* lanes, int steps,
                                bool zero_keys);

}  // namespace

void CipherStream::Add(const CipherJob& job, uint64_t tag) {
  Job j{job, tag, 0, job.length / 8, {0, 0, 0, 0}, false};
  for (int i = 0; i < kSubkeys; ++i) j.zero_key |= job.cipher->subkeys().z[i] == 65536;
  jobs_.push_back(j);
}

// Two busy buffers already run faster in a kernel step than one after the
// other in the scalar code; the narrowest kernel that holds them all is the
// cheapest, since idle lanes cost their staging like busy ones.
int CipherStream::LanesFor(size_t busy) const {
  const bool avx2 = set_ != LaneSet::kScalar && LaneSetSupported(LaneSet::kAvx2);
  if (busy < 2 || !avx2) return 0;
  if (busy <= size_t(kIdeaLanesAvx2Half)) return kIdeaLanesAvx2Half;
  if (busy <= size_t(kIdeaLanesAvx2) || set_ != LaneSet::kAvx512 || !LaneSetSupported(LaneSet::kAvx512))
    return kIdeaLanesAvx2;
  return kIdeaLanesAvx512;
}

void CipherStream::RunScalar(Job& j, size_t blocks) {
  size_t n = std::min(blocks, j.blocks - j.block);
  IdeaCfbEncipherFrom(j.job.cipher->subkeys(), j.reg, j.job.data + 8 * j.block, 8 * n);
  j.block += n;
}

template <int L>
void CipherStream::RunLanes(size_t count, int blocks) {
  static constexpr KernelFunction kKernel = L == kIdeaLanesAvx2Half ? IdeaCfbStepsAvx2Half
                                            : L == kIdeaLanesAvx2   ? IdeaCfbStepsAvx2
                                                                    : IdeaCfbStepsAvx512;
  alignas(64) uint16_t keys[kSubkeys * L] = {};
  alignas(64) uint16_t reg[4 * L] = {};
  uint8_t scratch[kMaxRunBlocks * 8];  // what idle lanes encipher
  uint8_t* at[L];
  size_t steps = size_t(blocks);
  bool zero_keys = false;
  for (int l = 0; l < L; ++l) {
    if (size_t(l) >= count) {
      at[l] = scratch;
      continue;
    }
    const Job& j = jobs_[size_t(l)];
    const IdeaSubkeys& k = j.job.cipher->subkeys();
    for (int i = 0; i < kSubkeys; ++i) keys[i * L + l] = uint16_t(k.z[i]);  // 65536 becomes 0
    for (int w = 0; w < 4; ++w) reg[w * L + l] = uint16_t(j.reg[w]);
    at[l] = j.job.data + 8 * j.block;
    steps = std::min(steps, j.blocks - j.block);
    zero_keys |= j.zero_key;
  }
  kKernel(keys, reg, at, int(steps), zero_keys);
  for (size_t l = 0; l < count; ++l) {
    Job& j = jobs_[l];
    for (int w = 0; w < 4; ++w) j.reg[w] = reg[w * L + l];
    j.block += steps;
  }
}

void CipherStream::Run(int blocks, std::vector<uint64_t>* finished) {
  blocks = std::clamp(blocks, 1, kMaxRunBlocks);
  // Buffers without full blocks left get their tail and are reported.
  auto finish_done = [&] {
    auto done = [](const Job& j) { return j.block == j.blocks; };
    for (Job& j : jobs_) {
      if (!done(j)) continue;
      IdeaCfbEncipherFrom(j.job.cipher->subkeys(), j.reg, j.job.data + 8 * j.block,
                          j.job.length - 8 * j.block);
      finished->push_back(j.tag);
    }
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), done), jobs_.end());
  };
  finish_done();
  switch (LanesFor(jobs_.size())) {
    case 0:
      if (!jobs_.empty()) RunScalar(jobs_.front(), size_t(blocks));
      break;
    case kIdeaLanesAvx2Half:
      RunLanes<kIdeaLanesAvx2Half>(jobs_.size(), blocks);
      break;
    case kIdeaLanesAvx2:
      RunLanes<kIdeaLanesAvx2>(std::min(jobs_.size(), size_t(kIdeaLanesAvx2)), blocks);
      break;
    default:
      RunLanes<kIdeaLanesAvx512>(std::min(jobs_.size(), size_t(kIdeaLanesAvx512)), blocks);
      break;
  }
  finish_done();
}
