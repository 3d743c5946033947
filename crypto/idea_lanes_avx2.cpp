// The IDEA lane kernels on AVX2: 16 lanes of 16 bits, and 8 lanes in its
// 128-bit registers for small batches (the scalar staging of idle lanes
// would cost as much as the rounds). Compiled with -mavx2; called only when
// the CPU runs AVX2.
#include <immintrin.h>

#include "crypto/idea_lanes_kernel.h"
#include "crypto/lane_kernels.h"

namespace {

struct Avx2Words {
  using Reg = __m256i;
  static constexpr int kLanes = kIdeaLanesAvx2;
  static Reg Load(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void Store(uint16_t* p, Reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static Reg Set1(int v) { return _mm256_set1_epi16(short(v)); }
  static Reg Add(Reg a, Reg b) { return _mm256_add_epi16(a, b); }
  static Reg Sub(Reg a, Reg b) { return _mm256_sub_epi16(a, b); }
  static Reg Xor(Reg a, Reg b) { return _mm256_xor_si256(a, b); }
  static Reg Or(Reg a, Reg b) { return _mm256_or_si256(a, b); }
  static Reg And(Reg a, Reg b) { return _mm256_and_si256(a, b); }
  static Reg AndNot(Reg a, Reg b) { return _mm256_andnot_si256(a, b); }  // ~a & b
  static Reg IsZero(Reg a) { return _mm256_cmpeq_epi16(a, _mm256_setzero_si256()); }
  // a * b mod 65537 + fix for non-zero factors: lo - hi + fix, plus 1
  // where hi > lo (hi - lo saturates to 0 exactly where it does not).
  static Reg MulModPlus(Reg a, Reg b, Reg fix) {
    Reg lo = _mm256_mullo_epi16(a, b);
    Reg hi = _mm256_mulhi_epu16(a, b);
    Reg borrow = _mm256_min_epu16(_mm256_subs_epu16(hi, lo), _mm256_set1_epi16(1));
    return _mm256_add_epi16(_mm256_add_epi16(_mm256_sub_epi16(lo, hi), fix), borrow);
  }
};

struct Avx2HalfWords {
  using Reg = __m128i;
  static constexpr int kLanes = kIdeaLanesAvx2Half;
  static Reg Load(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(uint16_t* p, Reg v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static Reg Set1(int v) { return _mm_set1_epi16(short(v)); }
  static Reg Add(Reg a, Reg b) { return _mm_add_epi16(a, b); }
  static Reg Sub(Reg a, Reg b) { return _mm_sub_epi16(a, b); }
  static Reg Xor(Reg a, Reg b) { return _mm_xor_si128(a, b); }
  static Reg Or(Reg a, Reg b) { return _mm_or_si128(a, b); }
  static Reg And(Reg a, Reg b) { return _mm_and_si128(a, b); }
  static Reg AndNot(Reg a, Reg b) { return _mm_andnot_si128(a, b); }
  static Reg IsZero(Reg a) { return _mm_cmpeq_epi16(a, _mm_setzero_si128()); }
  static Reg MulModPlus(Reg a, Reg b, Reg fix) {
    Reg lo = _mm_mullo_epi16(a, b);
    Reg hi = _mm_mulhi_epu16(a, b);
    Reg borrow = _mm_min_epu16(_mm_subs_epu16(hi, lo), _mm_set1_epi16(1));
    return _mm_add_epi16(_mm_add_epi16(_mm_sub_epi16(lo, hi), fix), borrow);
  }
};

}  // namespace

void IdeaCfbStepsAvx2(const uint16_t* keys, uint16_t* reg, uint8_t* const* lanes, int steps, bool zero_keys) {
  if (zero_keys)
    IdeaLaneKernel<Avx2Words, true>::Run(keys, reg, lanes, steps);
  else
    IdeaLaneKernel<Avx2Words, false>::Run(keys, reg, lanes, steps);
}

void IdeaCfbStepsAvx2Half(const uint16_t* keys, uint16_t* reg, uint8_t* const* lanes, int steps,
                          bool zero_keys) {
  if (zero_keys)
    IdeaLaneKernel<Avx2HalfWords, true>::Run(keys, reg, lanes, steps);
  else
    IdeaLaneKernel<Avx2HalfWords, false>::Run(keys, reg, lanes, steps);
}
