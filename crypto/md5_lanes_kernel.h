// The MD5 lane kernel, written once over an instruction set's vector
// operations `V` (see md5_lanes_avx2.cpp and md5_lanes_avx512.cpp, which
// include this file). Internal to the crypto library. The steps are those
// of RFC 1321, section 3.4.
#pragma once
#include <cstdint>
#include <utility>

namespace md5_lanes {

// Holds one additive constant per step; Step<I> adds the same constant to every lane through Set1.
inline constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
inline constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Gives the block word that step i reads: the first round reads in order, then (5i+1), (3i+5) and
// 7i mod 16. For example, step 16 reads word 1, step 32 word 5 and step 48 word 0.
constexpr int WordOf(int i) {
  return i < 16 ? i : i < 32 ? (5 * i + 1) % 16 : i < 48 ? (3 * i + 5) % 16 : (7 * i) % 16;
}

}  // namespace md5_lanes

template <class V>
struct Md5LaneKernel {
  using R = typename V::Reg;
  static constexpr int L = V::kLanes;

  template <int I>
  static inline void Step(R& a, R& b, R& c, R& d, const uint32_t* w) {
    constexpr int round = I / 16;
    R f;
    if constexpr (round == 0)
      f = V::F(b, c, d);
    else if constexpr (round == 1)
      f = V::G(b, c, d);
    else if constexpr (round == 2)
      f = V::H(b, c, d);
    else
      f = V::I(b, c, d);
    // One load fetches word WordOf(I) of all L lanes, since staging puts word w of lane l at w * L
    // + l.
    R t = V::Add(V::Add(a, f), V::Add(V::Load(w + md5_lanes::WordOf(I) * L), V::Set1(md5_lanes::kSine[I])));
    a = V::Add(b, V::template Rotl<md5_lanes::kShift[round][I % 4]>(t));
    // The next step works on (d, a, b, c).
    R next_a = d;
    d = c;
    c = b;
    b = a;
    a = next_a;
  }

  // The fold expression expands all 64 steps in order, each with a compile-time round, word,
  // constant and shift.
  template <size_t... I>
  static inline void Steps(R& a, R& b, R& c, R& d, const uint32_t* w, std::index_sequence<I...>) {
    (Step<int(I)>(a, b, c, d, w), ...);
  }

  static void Run(uint32_t* state, const uint32_t* words, int steps) {
    R a = V::Load(state), b = V::Load(state + L), c = V::Load(state + 2 * L), d = V::Load(state + 3 * L);
    for (int s = 0; s < steps; ++s) {
      // Each block adds its input state back in. The four rows of L words stay in registers across
      // all blocks and are stored once at the end.
      R a0 = a, b0 = b, c0 = c, d0 = d;
      Steps(a, b, c, d, words + s * 16 * L, std::make_index_sequence<64>{});
      a = V::Add(a, a0);
      b = V::Add(b, b0);
      c = V::Add(c, c0);
      d = V::Add(d, d0);
    }
    V::Store(state, a);
    V::Store(state + L, b);
    V::Store(state + 2 * L, c);
    V::Store(state + 3 * L, d);
  }
};
