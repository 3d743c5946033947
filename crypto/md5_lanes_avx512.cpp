// The MD5 lane kernel on AVX-512F: 16 lanes of 32 bits, with its rotate and
// three-input logic instructions. Compiled with -mavx512f -mavx512bw;
// called only when the CPU runs both.
#include <immintrin.h>

#include "crypto/lane_kernels.h"
#include "crypto/md5_lanes_kernel.h"

namespace {

struct Avx512Dwords {
  using Reg = __m512i;
  static constexpr int kLanes = kMd5LanesAvx512;
  static Reg Load(const uint32_t* p) { return _mm512_loadu_si512(p); }
  static void Store(uint32_t* p, Reg v) { _mm512_storeu_si512(p, v); }
  static Reg Set1(uint32_t v) { return _mm512_set1_epi32(int(v)); }
  static Reg Add(Reg a, Reg b) { return _mm512_add_epi32(a, b); }
  // Truth tables over (x, y, z): 0xCA is x ? y : z, 0x96 x ^ y ^ z,
  // 0x39 y ^ (x | ~z).
  static Reg F(Reg b, Reg c, Reg d) { return _mm512_ternarylogic_epi32(b, c, d, 0xCA); }
  static Reg G(Reg b, Reg c, Reg d) { return _mm512_ternarylogic_epi32(d, b, c, 0xCA); }
  static Reg H(Reg b, Reg c, Reg d) { return _mm512_ternarylogic_epi32(b, c, d, 0x96); }
  static Reg I(Reg b, Reg c, Reg d) { return _mm512_ternarylogic_epi32(b, c, d, 0x39); }
  template <int S>
  static Reg Rotl(Reg x) {
    return _mm512_rol_epi32(x, S);
  }
};

}  // namespace

void Md5BlocksAvx512(uint32_t* state, const uint32_t* words, int steps) {
  Md5LaneKernel<Avx512Dwords>::Run(state, words, steps);
}
