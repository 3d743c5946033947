#include "crypto/cipher_lanes.h"

#include <cstring>
#include <vector>

#include "crypto/cipher_stream.h"
#include "crypto/lane_kernels.h"

void EncipherMany(const CipherJob* jobs, size_t count, LaneSet set) {
  if (count < 2 || set == LaneSet::kScalar || !LaneSetSupported(LaneSet::kAvx2)) {
    for (size_t i = 0; i < count; ++i) jobs[i].cipher->Encipher(jobs[i].data, jobs[i].length);
    return;
  }
  CipherStream stream(set);
  for (size_t i = 0; i < count; ++i) stream.Add(jobs[i], i);
  std::vector<uint64_t> finished;
  while (stream.busy() > 0) {
    stream.Run(1 << 30, &finished);
    finished.clear();
  }
}

namespace {

constexpr uint64_t kWhitening = 0x8B8B8B8B8B8B8B8Bull;
constexpr int kSubkeys = 6 * kPacketCipherRounds + 4;

inline uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

using KernelFunction = void (*)(const uint16_t* keys, uint16_t* reg, uint8_t* const* lanes, int steps,
                                bool zero_keys);

// One kernel step over L consecutive blocks at a time: lane l's register is
// the ciphertext block before its own, so the step yields E(C[i-1]) xor
// C[i] xor whitening, the plain block. Returns the blocks done; `*prev`
// becomes the last ciphertext block among them.
template <int L>
size_t DecipherBlocks(const IdeaSubkeys& k, uint8_t* data, size_t blocks, uint64_t* prev,
                      KernelFunction kernel) {
  alignas(64) uint16_t keys[kSubkeys * L];
  alignas(64) uint16_t reg[4 * L];
  uint8_t* at[L];
  bool zero_keys = false;
  for (int i = 0; i < kSubkeys; ++i) {
    for (int l = 0; l < L; ++l) keys[i * L + l] = uint16_t(k.z[i]);  // 65536 becomes 0
    zero_keys |= k.z[i] == 65536;
  }
  size_t b = 0;
  for (; b + L <= blocks; b += L) {
    for (int l = 0; l < L; ++l) {
      uint64_t before = l == 0 ? *prev : LoadBe64(data + 8 * (b + size_t(l) - 1));
      for (int w = 0; w < 4; ++w) reg[w * L + l] = uint16_t(before >> (48 - 16 * w));
      at[l] = data + 8 * (b + size_t(l));
    }
    *prev = LoadBe64(data + 8 * (b + L - 1));  // read before the step overwrites it
    kernel(keys, reg, at, 1, zero_keys);
  }
  return b;
}

}  // namespace

void DecipherWide(const PacketCipher& cipher, uint8_t* data, size_t length, LaneSet set) {
  const size_t blocks = length / 8;
  const bool avx2 = set != LaneSet::kScalar && LaneSetSupported(LaneSet::kAvx2);
  if (!avx2 || blocks < size_t(kIdeaLanesAvx2)) {
    cipher.Decipher(data, length);
    return;
  }
  const IdeaSubkeys& k = cipher.subkeys();
  uint64_t prev = 0;  // the register starts at zero
  size_t done = set == LaneSet::kAvx512 && LaneSetSupported(set)
                    ? DecipherBlocks<kIdeaLanesAvx512>(k, data, blocks, &prev, IdeaCfbStepsAvx512)
                    : 0;
  done += DecipherBlocks<kIdeaLanesAvx2>(k, data + 8 * done, blocks - done, &prev, IdeaCfbStepsAvx2);
  // The rest block by block, the tail last.
  for (size_t i = 8 * done; i < length; i += 8) {
    uint8_t ks[8];
    uint64_t be = __builtin_bswap64(prev);
    memcpy(ks, &be, 8);
    IdeaEncryptBlock(k, ks);
    size_t n = length - i < 8 ? length - i : 8;
    if (n == 8) prev = LoadBe64(data + i);
    for (size_t j = 0; j < n; ++j) data[i + j] ^= ks[j] ^ uint8_t(kWhitening);
  }
}
