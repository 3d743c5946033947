// The IDEA CFB lane kernel, written once over an instruction set's vector
// operations `V` (see idea_lanes_avx2.cpp and idea_lanes_avx512.cpp, which
// include this file). Internal to the crypto library.
//
// Multiplication modulo 65537 with 0 standing for 65536, lane by lane: the
// low and high halves of the 32-bit product give lo - hi (+1 on borrow) for
// non-zero factors. When a factor is 0 (that is -1) both halves are 0, and
// the product is 1 - a - b in 16 bits: a correction that depends only on
// the input and the subkey, so it is ready beside the multiplication and
// joins lo - hi while the borrow is still being found (V::MulModPlus).
//
// The staging of each lane's bytes into 16-bit words (and back) is scalar
// work; it is done one block ahead, inside the loop, so that it overlaps the
// rounds' chain of multiplications instead of waiting for it.
#pragma once
#include <cstdint>
#include <cstring>

// `kZeroKeys`: whether some lane has a multiplication subkey of 0 (65536);
// one key in some ten thousand has, and the others need only half the fix.
template <class V, bool kZeroKeys>
struct IdeaLaneKernel {
  using R = typename V::Reg;
  static constexpr int L = V::kLanes;
  static constexpr uint64_t kWhitening = 0x8B8B8B8B8B8B8B8Bull;

  struct MulKey {
    R k;          // the subkey, 65536 as 0
    R k_zero;     // all ones where the subkey is 0
    R one_minus;  // 1 - subkey
  };

  static inline R Mul(R a, const MulKey& m) {
    [[maybe_unused]] const R one = V::Set1(1);
    R a_zero = V::IsZero(a);
    // a == 0: 1 - k; else k == 0: 1 - a; else 0.
    R fix = V::And(a_zero, m.one_minus);
    if constexpr (kZeroKeys) fix = V::Or(fix, V::AndNot(a_zero, V::And(m.k_zero, V::Sub(one, a))));
    return V::MulModPlus(a, m.k, fix);
  }

  static inline uint64_t LoadBe64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  }

  // Block `s` of every lane, whitened, as four word rows.
  static inline void Stage(uint8_t* const* lanes, int s, uint16_t* words) {
    for (int l = 0; l < L; ++l) {
      uint64_t v = LoadBe64(lanes[l] + 8 * s) ^ kWhitening;
      words[l] = uint16_t(v >> 48);
      words[L + l] = uint16_t(v >> 32);
      words[2 * L + l] = uint16_t(v >> 16);
      words[3 * L + l] = uint16_t(v);
    }
  }

  static inline void Unstage(const uint16_t* words, int s, uint8_t* const* lanes) {
    for (int l = 0; l < L; ++l) {
      uint64_t v = uint64_t(words[l]) << 48 | uint64_t(words[L + l]) << 32 |
                   uint64_t(words[2 * L + l]) << 16 | words[3 * L + l];
      v = __builtin_bswap64(v);
      memcpy(lanes[l] + 8 * s, &v, 8);
    }
  }

  static void Run(const uint16_t* keys, uint16_t* reg, uint8_t* const* lanes, int steps) {
    // Subkeys 0, 3, 4, 5 of each round and 0, 3 of the output multiply.
    MulKey mul[28];
    R add[28];
    for (int i = 0; i < 28; ++i) {
      R k = V::Load(keys + i * L);
      add[i] = k;
      mul[i] = MulKey{k, V::IsZero(k), V::Sub(V::Set1(1), k)};
    }
    alignas(64) uint16_t in[2][4 * L];
    alignas(64) uint16_t out[4 * L];
    R x1 = V::Load(reg), x2 = V::Load(reg + L), x3 = V::Load(reg + 2 * L), x4 = V::Load(reg + 3 * L);
    Stage(lanes, 0, in[0]);
    for (int s = 0; s < steps; ++s) {
      if (s + 1 < steps) Stage(lanes, s + 1, in[(s + 1) & 1]);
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
      const uint16_t* plain = in[s & 1];
      x1 = V::Xor(Mul(a1, mul[24]), V::Load(plain));
      x2 = V::Xor(V::Add(a3, add[25]), V::Load(plain + L));  // the output undoes the last exchange
      x3 = V::Xor(V::Add(a2, add[26]), V::Load(plain + 2 * L));
      x4 = V::Xor(Mul(a4, mul[27]), V::Load(plain + 3 * L));
      V::Store(out, x1);
      V::Store(out + L, x2);
      V::Store(out + 2 * L, x3);
      V::Store(out + 3 * L, x4);
      Unstage(out, s, lanes);
    }
    V::Store(reg, x1);
    V::Store(reg + L, x2);
    V::Store(reg + 2 * L, x3);
    V::Store(reg + 3 * L, x4);
  }
};
