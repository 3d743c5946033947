#include "crypto/idea_cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "known_answers.h"

namespace {

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(gen());
  return v;
}

const uint8_t kKey[16] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8};

std::vector<uint8_t> Hex(const char* hex) {
  std::vector<uint8_t> v;
  for (; hex[0] && hex[1]; hex += 2) v.push_back(uint8_t(std::stoi(std::string(hex, 2), nullptr, 16)));
  return v;
}

// The block function against published IDEA vectors, in full (8 rounds) and
// reduced to the packet cipher's 4. Sources:
// - Handbook of Applied Cryptography (Menezes, van Oorschot, Vanstone),
//   table 7.12, "IDEA encryption sample": key 0001 0002 ... 0008, plain
//   0000 0001 0002 0003, cipher 11fb ed2b 0198 6de5. Its row for round 4
//   gives the state 57df ac58 c65b ba4d and its row 5 the subkeys 2800
//   3000 3800 4000; the output transformation on them (57df*2800 mod 65537,
//   ac58 and c65b exchanged back and added to 3000 and 3800, ba4d*4000) is
//   the 4-round cipher: ca46 f65b e458 116d.
// - NESSIE IDEA test vectors, set 1 vector 0 (key 8000...0, plain 0) and
//   set 3 vector 0 (all zero, where every multiplication subkey stands for
//   65536). The 4-round answers of these two come from the independent
//   implementation in known_answers.py, which reproduces all the above.
TEST(IdeaBlock, PublishedVectors) {
  struct Case {
    const char* key;
    const char* plain;
    int rounds;
    const char* cipher;
  };
  const Case cases[] = {
      {"00010002000300040005000600070008", "0000000100020003", 8, "11fbed2b01986de5"},
      {"00010002000300040005000600070008", "0000000100020003", 4, "ca46f65be458116d"},
      {"80000000000000000000000000000000", "0000000000000000", 8, "b1f5f7f87901370f"},
      {"80000000000000000000000000000000", "0000000000000000", 4, "7fff8001ff01fe01"},
      {"00000000000000000000000000000000", "0000000000000000", 8, "0001000100000000"},
      {"00000000000000000000000000000000", "0000000000000000", 4, "0001000100010001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.plain + " " + std::to_string(c.rounds) + " rounds");
    std::vector<uint8_t> key = Hex(c.key), block = Hex(c.plain);
    IdeaEncryptBlock(IdeaExpandKey(key.data(), c.rounds), block.data());
    EXPECT_EQ(block, Hex(c.cipher));
  }
}

TEST(IdeaBlock, KeyScheduleRotatesBy25) {
  // The handbook's table: subkeys 7.. read 0007 0008 0400 0600 0800 0a00, then
  // 0c00 0e00 1000 0200 0010 0014, 0018 001c 0020 0004 0008 000c, and the
  // output transformation of 4 rounds takes 2800 3000 3800 4000.
  IdeaSubkeys s = IdeaExpandKey(kKey, 4);
  const uint32_t expected[28] = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
                                 0x0008, 0x0400, 0x0600, 0x0800, 0x0a00, 0x0c00, 0x0e00,
                                 0x1000, 0x0200, 0x0010, 0x0014, 0x0018, 0x001c, 0x0020,
                                 0x0004, 0x0008, 0x000c, 0x2800, 0x3000, 0x3800, 0x4000};
  EXPECT_EQ(std::vector<uint32_t>(s.z, s.z + 28), std::vector<uint32_t>(expected, expected + 28));
  EXPECT_EQ(s.rounds, 4);
}

// The packet cipher over whole buffers against bytes worked out by the
// independent implementation (known_answers.h): every prefix of the stream
// vector, since with a zero register a prefix enciphers to a prefix.
TEST(PacketCipher, StreamKnownAnswers) {
  const struct {
    const char* what;
    std::vector<uint8_t> key;
    const uint8_t* cipher;
  } cases[] = {
      {"handbook key", std::vector<uint8_t>(kKey, kKey + 16), known_answers::kStreamHandbookKey},
      {"zero key", std::vector<uint8_t>(16, 0), known_answers::kStreamZeroKey},
  };
  constexpr size_t kLength = sizeof known_answers::kStreamHandbookKey;
  for (const auto& c : cases) {
    PacketCipher cipher(c.key.data());
    for (size_t n = 0; n <= kLength; ++n) {
      std::vector<uint8_t> data(n), expected(c.cipher, c.cipher + n), plain(n);
      for (size_t i = 0; i < n; ++i) plain[i] = data[i] = known_answers::StreamPlainByte(int(i));
      cipher.Encipher(data.data(), n);
      ASSERT_EQ(data, expected) << c.what << ", " << n << " bytes enciphered";
      cipher.Decipher(data.data(), n);
      ASSERT_EQ(data, plain) << c.what << ", " << n << " bytes deciphered";
    }
  }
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
