// The IDEA CFB lane kernel, written once over an instruction set's vector
// operations `V` (see idea_lanes_avx2.cpp and idea_lanes_avx512.cpp, which
// include this file). Internal to the crypto library.
//
// Multiplication modulo 65537 with 0 standing for 65536, lane by lane: the
// low and high halves of the 32-bit product give lo - hi (+1 on borrow) for
// non-zero factors; when either factor is 0 (that is -1) the product is
// 1 - a - b in 16 bits, which covers both being 0 as well.
#pragma once
#include <cstdint>

template <class V>
struct IdeaLaneKernel {
  using R = typename V::Reg;
  using M = typename V::Mask;
  static constexpr int L = V::kLanes;

  struct MulKey {
    R k;          // the subkey, 65536 as 0
    M k_zero;     // set where the subkey is 0
    R one_minus;  // 1 - subkey
  };

  static inline R Mul(R a, const MulKey& m) {
    R r = V::MulModNonZero(a, m.k);
    M zero = V::OrMask(V::IsZero(a), m.k_zero);
    return V::Select(zero, V::Sub(m.one_minus, a), r);
  }

  static void Run(const uint16_t* keys, uint16_t* reg, uint16_t* io, int steps) {
    // Subkeys 0, 3, 4, 5 of each round and 0, 3 of the output multiply.
    MulKey mul[28];
    R add[28];
    for (int i = 0; i < 28; ++i) {
      R k = V::Load(keys + i * L);
      add[i] = k;
      mul[i] = MulKey{k, V::IsZero(k), V::Sub(V::Set1(1), k)};
    }
    R x1 = V::Load(reg), x2 = V::Load(reg + L), x3 = V::Load(reg + 2 * L), x4 = V::Load(reg + 3 * L);
    for (int s = 0; s < steps; ++s) {
      R a1 = x1, a2 = x2, a3 = x3, a4 = x4;
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) {
        const int z = 6 * r;
        R y1 = Mul(a1, mul[z]);
        R y2 = V::Add(a2, add[z + 1]);
        R y3 = V::Add(a3, add[z + 2]);
        R y4 = Mul(a4, mul[z + 3]);
        R e = Mul(V::Xor(y1, y3), mul[z + 4]);
        R f = Mul(V::Add(V::Xor(y2, y4), e), mul[z + 5]);
        e = V::Add(e, f);
        a1 = V::Xor(y1, f);
        a4 = V::Xor(y4, e);
        a2 = V::Xor(y3, f);  // the middle words change places between rounds
        a3 = V::Xor(y2, e);
      }
      uint16_t* block = io + s * 4 * L;
      x1 = V::Xor(Mul(a1, mul[24]), V::Load(block));
      x2 = V::Xor(V::Add(a3, add[25]), V::Load(block + L));  // the output undoes the last exchange
      x3 = V::Xor(V::Add(a2, add[26]), V::Load(block + 2 * L));
      x4 = V::Xor(Mul(a4, mul[27]), V::Load(block + 3 * L));
      V::Store(block, x1);
      V::Store(block + L, x2);
      V::Store(block + 2 * L, x3);
      V::Store(block + 3 * L, x4);
    }
    V::Store(reg, x1);
    V::Store(reg + L, x2);
    V::Store(reg + 2 * L, x3);
    V::Store(reg + 3 * L, x4);
  }
};
