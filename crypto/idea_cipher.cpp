#include "crypto/idea_cipher.h"

#include <cstring>

namespace {

constexpr uint64_t kWhitening = 0x8B8B8B8B8B8B8B8Bull;

// Multiplication modulo 65537 without branches. `x` is a 16-bit value with 0
// standing for 65536; `k` is a prepared subkey in 1..65536. For x != 0 the
// product fits 32 bits and reduces as lo - hi (+1 on borrow); for x == 65536
// (that is -1) the result is -k, i.e. 1 - k in 16 bits.
inline uint32_t Mul(uint32_t x, uint32_t k) {
  uint32_t p = x * k;
  uint32_t lo = p & 0xFFFF, hi = p >> 16;
  uint32_t r = lo - hi + (lo < hi);      // 0 when x is 0
  uint32_t zero = 0u - ((x - 1) >> 31);  // all ones when x is 0, computed beside the product
  return (r + ((1 - k) & zero)) & 0xFFFF;
}

inline uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void StoreBe64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// The block function on a big-endian 64-bit value. Written for a fixed round
// count so the compiler unrolls it; `Lanes` blocks are processed side by side
// so that independent blocks overlap their multiplication latencies.
template <int Rounds, int Lanes>
inline void EncryptLanes(const uint32_t* z, uint64_t* blocks) {
  uint32_t x1[Lanes], x2[Lanes], x3[Lanes], x4[Lanes];
  for (int l = 0; l < Lanes; ++l) {
    x1[l] = uint32_t(blocks[l] >> 48);
    x2[l] = uint32_t(blocks[l] >> 32) & 0xFFFF;
    x3[l] = uint32_t(blocks[l] >> 16) & 0xFFFF;
    x4[l] = uint32_t(blocks[l]) & 0xFFFF;
  }
#pragma GCC unroll 8
  for (int r = 0; r < Rounds; ++r, z += 6) {
    for (int l = 0; l < Lanes; ++l) {
      uint32_t y1 = Mul(x1[l], z[0]);
      uint32_t y2 = (x2[l] + z[1]) & 0xFFFF;
      uint32_t y3 = (x3[l] + z[2]) & 0xFFFF;
      uint32_t y4 = Mul(x4[l], z[3]);
      uint32_t e = Mul(y1 ^ y3, z[4]);
      uint32_t f = Mul(((y2 ^ y4) + e) & 0xFFFF, z[5]);
      e = (e + f) & 0xFFFF;
      x1[l] = y1 ^ f;
      x4[l] = y4 ^ e;
      x2[l] = y3 ^ f;  // the middle words change places between rounds
      x3[l] = y2 ^ e;
    }
  }
  for (int l = 0; l < Lanes; ++l) {
    uint64_t o1 = Mul(x1[l], z[0]);
    uint64_t o2 = (x3[l] + z[1]) & 0xFFFF;  // the output undoes the last exchange
    uint64_t o3 = (x2[l] + z[2]) & 0xFFFF;
    uint64_t o4 = Mul(x4[l], z[3]);
    blocks[l] = o1 << 48 | o2 << 32 | o3 << 16 | o4;
  }
}

// One block on four separate words, so that the enciphering loop can feed the
// next block straight from the ciphertext words without packing them.
inline void EncryptWords(const uint32_t* z, uint32_t& x1, uint32_t& x2, uint32_t& x3, uint32_t& x4) {
#pragma GCC unroll 4
  for (int r = 0; r < kPacketCipherRounds; ++r, z += 6) {
    uint32_t y1 = Mul(x1, z[0]);
    uint32_t y2 = (x2 + z[1]) & 0xFFFF;
    uint32_t y3 = (x3 + z[2]) & 0xFFFF;
    uint32_t y4 = Mul(x4, z[3]);
    uint32_t e = Mul(y1 ^ y3, z[4]);
    uint32_t f = Mul(((y2 ^ y4) + e) & 0xFFFF, z[5]);
    e = (e + f) & 0xFFFF;
    x1 = y1 ^ f;
    x4 = y4 ^ e;
    uint32_t t = y2 ^ e;
    x2 = y3 ^ f;
    x3 = t;
  }
  uint32_t o2 = (x3 + z[1]) & 0xFFFF, o3 = (x2 + z[2]) & 0xFFFF;
  x1 = Mul(x1, z[0]);
  x4 = Mul(x4, z[3]);
  x2 = o2;
  x3 = o3;
}

template <int Lanes>
inline void EncryptAnyRounds(const IdeaSubkeys& s, uint64_t* blocks) {
  if (s.rounds == kPacketCipherRounds)
    EncryptLanes<kPacketCipherRounds, Lanes>(s.z, blocks);
  else
    EncryptLanes<kIdeaMaxRounds, Lanes>(s.z, blocks);
}

// XORs the first `n` (< 8) bytes of `data` with the keystream `ks` (big-endian
// order) and the whitening byte.
inline void XorTail(uint8_t* data, size_t n, uint64_t ks) {
  for (size_t i = 0; i < n; ++i) data[i] ^= uint8_t(ks >> (56 - 8 * i)) ^ 0x8B;
}

}  // namespace

IdeaSubkeys IdeaExpandKey(const uint8_t key[kIdeaKeySize], int rounds) {
  IdeaSubkeys s;
  s.rounds = rounds;
  int count = 6 * rounds + 4;
  // The 128-bit key as two halves; every 8 subkeys it is rotated left by 25.
  uint64_t hi = LoadBe64(key), lo = LoadBe64(key + 8);
  uint16_t raw[6 * kIdeaMaxRounds + 4 + 8];
  for (int i = 0; i < count; i += 8) {
    for (int w = 0; w < 8; ++w)
      raw[i + w] = uint16_t((w < 4 ? hi >> (48 - 16 * w) : lo >> (48 - 16 * (w - 4))));
    uint64_t new_hi = hi << 25 | lo >> 39;
    uint64_t new_lo = lo << 25 | hi >> 39;
    hi = new_hi;
    lo = new_lo;
  }
  for (int i = 0; i < count; ++i) {
    int in_round = i % 6;
    bool multiplies = i >= 6 * rounds ? (in_round == 0 || in_round == 3)
                                      : (in_round == 0 || in_round == 3 || in_round == 4 || in_round == 5);
    s.z[i] = multiplies && raw[i] == 0 ? 65536 : raw[i];
  }
  return s;
}

void IdeaEncryptBlock(const IdeaSubkeys& subkeys, uint8_t block[8]) {
  uint64_t b = LoadBe64(block);
  EncryptAnyRounds<1>(subkeys, &b);
  StoreBe64(block, b);
}

PacketCipher::PacketCipher() {
  uint8_t zero[kIdeaKeySize] = {};
  subkeys_ = IdeaExpandKey(zero, kPacketCipherRounds);
}

PacketCipher::PacketCipher(const uint8_t key[kIdeaKeySize]) {
  subkeys_ = IdeaExpandKey(key, kPacketCipherRounds);
}

// Enciphering is inherently serial: each block's keystream is the encryption
// of the previous ciphertext block.
void IdeaCfbEncipherFrom(const IdeaSubkeys& subkeys, uint32_t reg[4], uint8_t* data, size_t length) {
  uint32_t x1 = reg[0], x2 = reg[1], x3 = reg[2], x4 = reg[3];
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    EncryptWords(subkeys.z, x1, x2, x3, x4);
    uint64_t plain = LoadBe64(data + i) ^ kWhitening;
    x1 ^= uint32_t(plain >> 48);
    x2 ^= uint32_t(plain >> 32) & 0xFFFF;
    x3 ^= uint32_t(plain >> 16) & 0xFFFF;
    x4 ^= uint32_t(plain) & 0xFFFF;
    StoreBe64(data + i, uint64_t(x1) << 48 | uint64_t(x2) << 32 | uint64_t(x3) << 16 | x4);
  }
  reg[0] = x1, reg[1] = x2, reg[2] = x3, reg[3] = x4;
  if (i < length) {
    EncryptWords(subkeys.z, x1, x2, x3, x4);
    XorTail(data + i, length - i, uint64_t(x1) << 48 | uint64_t(x2) << 32 | uint64_t(x3) << 16 | x4);
  }
}

void PacketCipher::Encipher(uint8_t* data, size_t length) const {
  uint32_t reg[4] = {};  // the feedback register as four words
  IdeaCfbEncipherFrom(subkeys_, reg, data, length);
}

// Deciphering knows every register value in advance (the ciphertext), so four
// blocks are worked on at once.
void PacketCipher::Decipher(uint8_t* data, size_t length) const {
  constexpr int kLanes = 4;
  uint64_t prev = 0;  // ciphertext of the block before the current group
  size_t i = 0;
  for (; i + 8 * kLanes <= length; i += 8 * kLanes) {
    uint64_t ks[kLanes], cipher[kLanes];
    for (int l = 0; l < kLanes; ++l) cipher[l] = LoadBe64(data + i + 8 * l);
    ks[0] = prev;
    for (int l = 1; l < kLanes; ++l) ks[l] = cipher[l - 1];
    EncryptLanes<kPacketCipherRounds, kLanes>(subkeys_.z, ks);
    for (int l = 0; l < kLanes; ++l) StoreBe64(data + i + 8 * l, cipher[l] ^ ks[l] ^ kWhitening);
    prev = cipher[kLanes - 1];
  }
  for (; i + 8 <= length; i += 8) {
    uint64_t ks = prev;
    EncryptLanes<kPacketCipherRounds, 1>(subkeys_.z, &ks);
    prev = LoadBe64(data + i);
    StoreBe64(data + i, prev ^ ks ^ kWhitening);
  }
  if (i < length) {
    uint64_t ks = prev;
    EncryptLanes<kPacketCipherRounds, 1>(subkeys_.z, &ks);
    XorTail(data + i, length - i, ks);
  }
}
