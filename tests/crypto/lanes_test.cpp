// The lane code against the scalar code it stands in for: the packet cipher
// over a table of lengths and lane counts, and MD5 against libcrypto on
// random inputs, once per instruction set (tests named …/scalar, …/avx2,
// …/avx512; a set this CPU lacks shows as skipped).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "crypto/cipher_lanes.h"
#include "crypto/cipher_stream.h"
#include "crypto/md5_lanes.h"
#include "known_answers.h"

namespace {

// Every set the lane code has. A set this CPU lacks is skipped by name in
// the report (…/avx512 SKIPPED), never folded into another case.
constexpr LaneSet kEverySet[] = {LaneSet::kScalar, LaneSet::kAvx2, LaneSet::kAvx512};

// One instance of every test per set, named after it (…/scalar, …/avx2).
class LanesOn : public ::testing::TestWithParam<LaneSet> {
 protected:
  void SetUp() override {
    if (!LaneSetSupported(GetParam())) GTEST_SKIP() << "this CPU lacks " << LaneSetName(GetParam());
  }
};

std::string SetName(const ::testing::TestParamInfo<LaneSet>& info) {
  return LaneSetName(info.param);
}

std::vector<uint8_t> RandomBytes(size_t n, std::mt19937& gen) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(gen());
  return v;
}

// Buffer i of a run gets length lengths[i % size], shifted by i so that
// lanes end at different blocks; every buffer has a key of its own. With
// `zero_key`, key 0 is all zero, so its multiplication subkeys stand for
// 65536 (the kernels' slower fix-up); buffer 1 is all whitening bytes, so
// its first whitened words are zero.
struct CipherRun {
  std::vector<PacketCipher> ciphers;
  std::vector<std::vector<uint8_t>> plain;
};

CipherRun MakeCipherRun(size_t buffers, const std::vector<size_t>& lengths, bool zero_key, unsigned seed) {
  std::mt19937 gen(seed);
  CipherRun run;
  for (size_t i = 0; i < buffers; ++i) {
    std::vector<uint8_t> key =
        i == 0 && zero_key ? std::vector<uint8_t>(kIdeaKeySize, 0) : RandomBytes(kIdeaKeySize, gen);
    run.ciphers.emplace_back(key.data());
    size_t length = lengths[i % lengths.size()] + (lengths.size() > 1 ? i : 0);
    run.plain.push_back(i == 1 ? std::vector<uint8_t>(length, 0x8B) : RandomBytes(length, gen));
  }
  return run;
}

TEST_P(LanesOn, CipherLanesSameBytesAsTheScalarCipher) {
  struct Case {
    const char* what;
    size_t buffers;
    std::vector<size_t> lengths;
    bool zero_key;
  };
  const Case cases[] = {
      {"one buffer", 1, {20000}, true},
      {"two buffers, shorter than a block", 2, {5}, false},
      {"two buffers of one block and a tail", 2, {9}, true},
      {"tails of every size", 8, {0, 1, 7, 8, 15, 16, 17, 23}, true},
      {"eight replies of 20 KB", 8, {20480}, false},
      {"eight replies, one key with zero subkeys", 8, {2048}, true},
      {"a full AVX2 set", 16, {1000, 3000}, false},
      {"more buffers than AVX2 lanes", 17, {100, 128, 500}, true},
      {"a full AVX-512 set and more", 40, {64, 2000, 19500, 7}, false},
      {"a full AVX-512 set with zero subkeys", 32, {3000}, true},
  };
  const LaneSet set = GetParam();
  for (const Case& c : cases) {
    CipherRun run = MakeCipherRun(c.buffers, c.lengths, c.zero_key, unsigned(c.buffers * 31 + c.lengths[0]));
    std::vector<std::vector<uint8_t>> lanes = run.plain, scalar = run.plain;
    std::vector<CipherJob> jobs;
    for (size_t i = 0; i < c.buffers; ++i) {
      jobs.push_back({&run.ciphers[i], lanes[i].data(), lanes[i].size()});
      run.ciphers[i].Encipher(scalar[i].data(), scalar[i].size());
    }
    EncipherMany(jobs.data(), jobs.size(), set);
    for (size_t i = 0; i < c.buffers; ++i) {
      ASSERT_EQ(lanes[i], scalar[i]) << LaneSetName(set) << ": " << c.what << ", buffer " << i;
      run.ciphers[i].Decipher(lanes[i].data(), lanes[i].size());
      ASSERT_EQ(lanes[i], run.plain[i]) << LaneSetName(set) << ": " << c.what << ", buffer " << i;
    }
  }
}

// Buffers join a stream in waves while earlier ones run, each Run covering
// a different number of blocks: every buffer is reported once, with the
// scalar cipher's bytes, also across kernel widths as the busy count moves.
TEST_P(LanesOn, CipherStreamBuffersJoiningWhileOthersRunGetTheSameBytes) {
  const size_t waves[] = {1, 3, 10, 25, 2};
  const int runs[] = {5, 1, 64, 7, 33};
  const LaneSet set = GetParam();
  CipherRun run = MakeCipherRun(41, {0, 5, 8, 300, 2049, 20480, 16}, true, 99);
  std::vector<std::vector<uint8_t>> lanes = run.plain;
  CipherStream stream(set);
  std::vector<int> reported(41, 0);
  std::vector<uint64_t> finished;
  size_t added = 0;
  for (size_t wave = 0; added < 41 || stream.busy() > 0; ++wave) {
    for (size_t i = 0; wave < std::size(waves) && i < waves[wave]; ++i, ++added)
      stream.Add({&run.ciphers[added], lanes[added].data(), lanes[added].size()}, added);
    stream.Run(runs[wave % std::size(runs)], &finished);
    for (uint64_t tag : finished) ++reported[tag];
    finished.clear();
    ASSERT_LT(wave, 100000u) << "the stream does not end";
  }
  for (size_t i = 0; i < 41; ++i) {
    ASSERT_EQ(reported[i], 1) << LaneSetName(set) << " buffer " << i;
    run.ciphers[i].Encipher(run.plain[i].data(), run.plain[i].size());
    ASSERT_EQ(lanes[i], run.plain[i]) << LaneSetName(set) << " buffer " << i;
  }
}

// One buffer's blocks deciphered side by side give the scalar bytes, over
// lengths around every lane count and with a key of zero subkeys.
TEST_P(LanesOn, CipherLanesWideDecipherMatchesTheScalarOne) {
  const size_t lengths[] = {0, 7, 8, 127, 128, 129, 255, 256, 257, 300, 1024, 1031, 4096, 20000};
  const LaneSet set = GetParam();
  for (bool zero_key : {false, true}) {
    CipherRun run = MakeCipherRun(1, {0}, zero_key, 5);
    std::mt19937 gen(11);
    for (size_t length : lengths) {
      std::vector<uint8_t> cipher_text = RandomBytes(length, gen), wide = cipher_text, scalar = cipher_text;
      DecipherWide(run.ciphers[0], wide.data(), wide.size(), set);
      run.ciphers[0].Decipher(scalar.data(), scalar.size());
      ASSERT_EQ(wide, scalar) << LaneSetName(set) << " length " << length << (zero_key ? " zero key" : "");
    }
  }
}

TEST_P(LanesOn, Md5LanesSameDigestsAsLibcryptoOnRandomInputs) {
  std::mt19937 gen(1321);
  const LaneSet set = GetParam();
  for (size_t count : {1, 2, 7, 8, 9, 16, 17, 40}) {
    std::vector<std::vector<uint8_t>> messages;
    for (size_t i = 0; i < count; ++i) {
      // Mostly short (every padding case: 55, 56, 63, 64 bytes and so on),
      // some long enough to run many blocks in the lanes.
      size_t length = gen() % 4 == 0 ? 20000 + gen() % 2000 : gen() % 300;
      messages.push_back(RandomBytes(length + kMd5Size, gen));
      messages.back().resize(length);
    }
    std::vector<std::vector<uint8_t>> digests(count, std::vector<uint8_t>(kMd5Size));
    std::vector<DigestJob> jobs;
    for (size_t i = 0; i < count; ++i)
      jobs.push_back({messages[i].data(), messages[i].size(), digests[i].data()});
    Md5Many(jobs.data(), jobs.size(), set);
    for (size_t i = 0; i < count; ++i) {
      uint8_t expect[kMd5Size];
      MD5(messages[i].data(), messages[i].size(), expect);
      ASSERT_EQ(std::vector<uint8_t>(expect, expect + kMd5Size), digests[i])
          << LaneSetName(set) << ": " << count << " messages, message " << i << " of " << messages[i].size()
          << " bytes";
    }
  }
}

TEST_P(LanesOn, Md5LanesEveryPaddingLengthInLanes) {
  // Lengths 0 to 130 side by side: the padding takes one block or two.
  const LaneSet set = GetParam();
  std::vector<std::vector<uint8_t>> messages;
  std::mt19937 gen(7);
  for (size_t length = 0; length <= 130; ++length) messages.push_back(RandomBytes(length, gen));
  std::vector<uint8_t> digests(messages.size() * kMd5Size);
  std::vector<DigestJob> jobs;
  for (size_t i = 0; i < messages.size(); ++i)
    jobs.push_back({messages[i].data(), messages[i].size(), digests.data() + i * kMd5Size});
  Md5Many(jobs.data(), jobs.size(), set);
  for (size_t i = 0; i < messages.size(); ++i) {
    uint8_t expect[kMd5Size];
    MD5(messages[i].data(), messages[i].size(), expect);
    ASSERT_EQ(0, memcmp(expect, digests.data() + i * kMd5Size, kMd5Size))
        << LaneSetName(set) << " length " << i;
  }
}

// The lanes against the same known answers as the scalar cipher
// (known_answers.h): every prefix of the stream vectors, under both keys,
// enciphered side by side in one run and deciphered wide one by one.
TEST_P(LanesOn, CipherKnownAnswers) {
  const LaneSet set = GetParam();
  const uint8_t handbook_key[kIdeaKeySize] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8};
  const uint8_t zero_key[kIdeaKeySize] = {};
  const PacketCipher ciphers[] = {PacketCipher(handbook_key), PacketCipher(zero_key)};
  const uint8_t* answers[] = {known_answers::kStreamHandbookKey, known_answers::kStreamZeroKey};
  constexpr size_t kLength = sizeof known_answers::kStreamHandbookKey;
  std::vector<uint8_t> plain(kLength);
  for (size_t i = 0; i < kLength; ++i) plain[i] = known_answers::StreamPlainByte(int(i));

  std::vector<std::vector<uint8_t>> buffers;
  std::vector<CipherJob> jobs;
  for (size_t k = 0; k < 2; ++k)
    for (size_t n = 0; n <= kLength; ++n) buffers.emplace_back(plain.begin(), plain.begin() + long(n));
  for (size_t b = 0; b < buffers.size(); ++b)
    jobs.push_back({&ciphers[b / (kLength + 1)], buffers[b].data(), buffers[b].size()});
  EncipherMany(jobs.data(), jobs.size(), set);
  for (size_t b = 0; b < buffers.size(); ++b) {
    const uint8_t* answer = answers[b / (kLength + 1)];
    ASSERT_EQ(buffers[b], std::vector<uint8_t>(answer, answer + buffers[b].size()))
        << (b <= kLength ? "handbook" : "zero") << " key, " << buffers[b].size() << " bytes enciphered";
  }
  for (size_t k = 0; k < 2; ++k)
    for (size_t n = 0; n <= kLength; ++n) {
      std::vector<uint8_t> data(answers[k], answers[k] + n);
      DecipherWide(ciphers[k], data.data(), n, set);
      ASSERT_EQ(data, std::vector<uint8_t>(plain.begin(), plain.begin() + long(n)))
          << (k == 0 ? "handbook" : "zero") << " key, " << n << " bytes deciphered";
    }
}

INSTANTIATE_TEST_SUITE_P(EverySet, LanesOn, ::testing::ValuesIn(kEverySet), SetName);

// The best set this CPU runs is one of the sets above: a set added to the
// lane code and chosen here would otherwise run untested.
TEST(LaneSets, TheBestSetOfThisCpuIsTested) {
  EXPECT_NE(std::find(std::begin(kEverySet), std::end(kEverySet), BestLaneSet()), std::end(kEverySet))
      << LaneSetName(BestLaneSet());
}

}  // namespace
