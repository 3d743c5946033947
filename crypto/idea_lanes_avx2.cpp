// The IDEA lane kernel on AVX2: 16 lanes of 16 bits. Compiled with -mavx2;
// called only when the CPU runs AVX2.
#include <immintrin.h>

#include "crypto/idea_lanes_kernel.h"
#include "crypto/lane_kernels.h"

namespace {

struct Avx2Words {
  using Reg = __m256i;
  using Mask = __m256i;  // all ones in the lanes that are set
  static constexpr int kLanes = kIdeaLanesAvx2;
  static Reg Load(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void Store(uint16_t* p, Reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static Reg Set1(int v) { return _mm256_set1_epi16(short(v)); }
  static Reg Add(Reg a, Reg b) { return _mm256_add_epi16(a, b); }
  static Reg Sub(Reg a, Reg b) { return _mm256_sub_epi16(a, b); }
  static Reg Xor(Reg a, Reg b) { return _mm256_xor_si256(a, b); }
  static Mask OrMask(Mask a, Mask b) { return _mm256_or_si256(a, b); }
  static Mask IsZero(Reg a) { return _mm256_cmpeq_epi16(a, _mm256_setzero_si256()); }
  static Reg Select(Mask mask, Reg yes, Reg no) { return _mm256_blendv_epi8(no, yes, mask); }
  // lo - hi, plus 1 where hi > lo (unsigned: compared with the sign bits flipped).
  static Reg MulModNonZero(Reg a, Reg b) {
    Reg lo = _mm256_mullo_epi16(a, b);
    Reg hi = _mm256_mulhi_epu16(a, b);
    const Reg sign = _mm256_set1_epi16(short(0x8000));
    Reg borrow = _mm256_cmpgt_epi16(_mm256_xor_si256(hi, sign), _mm256_xor_si256(lo, sign));
    return _mm256_sub_epi16(_mm256_sub_epi16(lo, hi), borrow);
  }
};

}  // namespace

void IdeaCfbStepsAvx2(const uint16_t* keys, uint16_t* reg, uint16_t* io, int steps) {
  IdeaLaneKernel<Avx2Words>::Run(keys, reg, io, steps);
}
