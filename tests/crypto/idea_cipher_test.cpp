#include "crypto/idea_cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(gen());
  return v;
}

const uint8_t kKey[16] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8};

TEST(IdeaBlock, FullCipherMatchesPublishedVector) {
  IdeaSubkeys s = IdeaExpandKey(kKey, 8);
  uint8_t block[8] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03};
  IdeaEncryptBlock(s, block);
  const uint8_t expected[8] = {0x11, 0xFB, 0xED, 0x2B, 0x01, 0x98, 0x6D, 0xE5};
  EXPECT_EQ(0, std::memcmp(block, expected, 8));
}

TEST(IdeaBlock, KeyScheduleRotatesBy25) {
  // The published schedule for this key: subkeys 8.. begin 0400 0600 0800 0a00.
  IdeaSubkeys s = IdeaExpandKey(kKey, 4);
  EXPECT_EQ(s.z[8], 0x0400u);
  EXPECT_EQ(s.z[9], 0x0600u);
  EXPECT_EQ(s.z[10], 0x0800u);
  EXPECT_EQ(s.z[11], 0x0a00u);
  EXPECT_EQ(s.rounds, 4);
}

// Reference CFB-64 written the plain way: one byte at a time, keystream from
// the block function, register filled with ciphertext.
std::vector<uint8_t> ReferenceEncipher(const uint8_t key[16], std::vector<uint8_t> data) {
  IdeaSubkeys s = IdeaExpandKey(key, 4);
  uint8_t reg[8] = {}, ks[8];
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % 8 == 0) {
      std::memcpy(ks, reg, 8);
      IdeaEncryptBlock(s, ks);
    }
    data[i] = (data[i] ^ 0x8B) ^ ks[i % 8];
    reg[i % 8] = data[i];
  }
  return data;
}

TEST(PacketCipher, MatchesByteWiseReferenceAndRoundTrips) {
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = uint8_t(i * 37 + 5);
  PacketCipher cipher(key);
  for (size_t n : {0, 1, 7, 8, 9, 31, 32, 33, 100, 1024, 4099}) {
    SCOPED_TRACE(n);
    auto plain = RandomBytes(n, unsigned(n));
    auto data = plain;
    cipher.Encipher(data.data(), data.size());
    EXPECT_EQ(data, ReferenceEncipher(key, plain));
    cipher.Decipher(data.data(), data.size());
    EXPECT_EQ(data, plain);
  }
}

TEST(PacketCipher, RegisterRestartsForEveryBuffer) {
  PacketCipher cipher(kKey);
  auto a = RandomBytes(50, 1), b = a;
  cipher.Encipher(a.data(), a.size());
  cipher.Encipher(b.data(), b.size());
  EXPECT_EQ(a, b);
}

TEST(PacketCipher, ZeroPlainByteBecomesFirstKeystreamByteXor8B) {
  // With a zero register the first keystream block is E(0); a zero plain byte
  // comes out as E(0)[0] ^ 0x8B.
  PacketCipher cipher(kKey);
  IdeaSubkeys s = IdeaExpandKey(kKey, 4);
  uint8_t ks[8] = {};
  IdeaEncryptBlock(s, ks);
  uint8_t one = 0;
  cipher.Encipher(&one, 1);
  EXPECT_EQ(one, uint8_t(ks[0] ^ 0x8B));
}

}  // namespace
