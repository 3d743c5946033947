// The MD5 lane kernel on AVX2: 8 lanes of 32 bits. Compiled with -mavx2;
// called only when the CPU runs AVX2.
#include <immintrin.h>

#include "crypto/lane_kernels.h"
#include "crypto/md5_lanes_kernel.h"

namespace {

// Supplies Md5LaneKernel's vector operations for 8 lanes of 32 bits; its loads and stores are
// unaligned.
struct Avx2Dwords {
  using Reg = __m256i;
  static constexpr int kLanes = kMd5LanesAvx2;
  static Reg Load(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void Store(uint32_t* p, Reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static Reg Set1(uint32_t v) { return _mm256_set1_epi32(int(v)); }
  static Reg Add(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  // d ^ (b & (c ^ d)) takes c where b has a 1 and d elsewhere, one operation fewer than (b & c) |
  // (~b & d).
  static Reg F(Reg b, Reg c, Reg d) {
    return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
  }
  static Reg G(Reg b, Reg c, Reg d) {
    return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
  }
  static Reg H(Reg b, Reg c, Reg d) { return _mm256_xor_si256(_mm256_xor_si256(b, c), d); }
  // AVX2 has no bitwise not, so ~d is computed as d xor all ones.
  static Reg I(Reg b, Reg c, Reg d) {
    return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
  }
  template <int S>
  static Reg Rotl(Reg x) {
    // AVX2 has no 32-bit rotate, so this ORs two shifts; S lies in 4..23, so neither shift count
    // reaches 0 or 32.
    return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
  }
};

}  // namespace

void Md5BlocksAvx2(uint32_t* state, const uint32_t* words, int steps) {
  Md5LaneKernel<Avx2Dwords>::Run(state, words, steps);
}
