// Throughput of the packet cipher and of MD5, the per-packet work of every
// reply. The baseline is a textbook cipher: the same 4-round IDEA with a
// branching multiplication, driven one byte at a time through CFB-64.
// The lane forms (EncipherMany, Md5Many) run N replies of 20 KB at once,
// each with a key of its own, on each instruction set of this CPU; their
// byte rate is the aggregate of one core, beside the one-stream rate above.
//
//   build/bench/foundation/cipher_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "crypto/cipher_lanes.h"
#include "crypto/idea_cipher.h"
#include "crypto/md5.h"
#include "crypto/md5_lanes.h"

namespace {

// Every single-stream benchmark uses this one key; the lane benchmarks derive a different key per
// reply from it.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The textbook form, kept here only as the yardstick.
class TextbookCipher {
 public:
  // Builds the 28 subkeys that four rounds of six plus the final four need: the first eight are
  // the key's big-endian 16-bit words, and each later group of eight is the previous group's 128
  // bits rotated left by 25.
  TextbookCipher() {
    uint16_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = uint16_t(kKey[2 * i] << 8 | kKey[2 * i + 1]);
    for (int i = 0; i < 28; ++i) {
      if (i < 8) {
        z_[i] = w[i];
      } else {
        int j = i - 8;  // classic recurrence over the previous group of eight
        int base = (j / 8) * 8;
        int k = j % 8;
        z_[i] = uint16_t((k < 6)    ? (z_[base + k + 1] << 9 | z_[base + k + 2] >> 7)
                         : (k == 6) ? (z_[base + 7] << 9 | z_[base] >> 7)
                                    : (z_[base] << 9 | z_[base + 1] >> 7));
      }
    }
  }
  // Multiplication modulo 65537, where 0 stands for 65536; a zero operand gives 1 - other, since
  // 65536 * b is congruent to -b.
  static uint16_t Mul(uint16_t a, uint16_t b) {
    if (a == 0) return uint16_t(1 - b);
    if (b == 0) return uint16_t(1 - a);
    // Neither operand is zero here, so p is never zero.
    uint32_t p = uint32_t(a) * b;
    uint16_t lo = uint16_t(p), hi = uint16_t(p >> 16);
    // Because 65536 is congruent to -1, p reduces to lo - hi, with 1 added when the subtraction
    // borrows; for 32768 * 32768, lo is 0 and hi is 16384, giving 49153.
    return uint16_t(lo - hi + (lo < hi));
  }
  // Enciphers one 8-byte block in place, reading and writing it as four big-endian words.
  void Block(uint8_t* b) const {
    uint16_t x1 = uint16_t(b[0] << 8 | b[1]), x2 = uint16_t(b[2] << 8 | b[3]);
    uint16_t x3 = uint16_t(b[4] << 8 | b[5]), x4 = uint16_t(b[6] << 8 | b[7]);
    const uint16_t* z = z_;
    // Each round takes six subkeys, so z ends at z_[24] for the output step.
    for (int r = 0; r < 4; ++r, z += 6) {
      x1 = Mul(x1, z[0]);
      x2 = uint16_t(x2 + z[1]);
      x3 = uint16_t(x3 + z[2]);
      x4 = Mul(x4, z[3]);
      uint16_t e = Mul(x1 ^ x3, z[4]);
      uint16_t f = Mul(uint16_t((x2 ^ x4) + e), z[5]);
      e = uint16_t(e + f);
      x1 ^= f;
      x4 ^= e;
      uint16_t t = x2 ^ e;
      x2 = x3 ^ f;
      x3 = t;
    }
    // x2 and x3 change places here, which undoes the swap made at the end of the last round.
    uint16_t o[4] = {Mul(x1, z[0]), uint16_t(x3 + z[1]), uint16_t(x2 + z[2]), Mul(x4, z[3])};
    for (int i = 0; i < 4; ++i) {
      b[2 * i] = uint8_t(o[i] >> 8);
      b[2 * i + 1] = uint8_t(o[i]);
    }
  }
  // CFB-64 with a zero starting register: every 8 bytes a fresh keystream block is made from the
  // last 8 ciphertext bytes, and each call starts over, so every benchmark iteration does the same
  // amount of work on the buffer it changed before.
  void Encipher(uint8_t* data, size_t n) const {
    uint8_t reg[8] = {}, ks[8];
    for (size_t i = 0; i < n; ++i) {
      if (i % 8 == 0) {
        memcpy(ks, reg, 8);
        Block(ks);
      }
      // Each byte is XORed with the fixed constant and then with the keystream before it joins the
      // register.
      data[i] = uint8_t((data[i] ^ 0x8B) ^ ks[i % 8]);
      reg[i % 8] = data[i];
    }
  }

 private:
  uint16_t z_[28];
};

void BM_TextbookEncipher(benchmark::State& state) {
  TextbookCipher cipher;
  std::vector<uint8_t> buffer(size_t(state.range(0)), 0x5A);
  // The buffer is enciphered again in each iteration; only its length matters to the rate.
  for (auto _ : state) {
    cipher.Encipher(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Encipher(benchmark::State& state) {
  PacketCipher cipher(kKey);
  std::vector<uint8_t> buffer(size_t(state.range(0)), 0x5A);
  for (auto _ : state) {
    cipher.Encipher(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Decipher(benchmark::State& state) {
  PacketCipher cipher(kKey);
  std::vector<uint8_t> buffer(size_t(state.range(0)), 0x5A);
  for (auto _ : state) {
    cipher.Decipher(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// One buffer's blocks deciphered side by side (the tile stores' page heads).
void BM_DecipherWide(benchmark::State& state) {
  PacketCipher cipher(kKey);
  std::vector<uint8_t> buffer(size_t(state.range(0)), 0x5A);
  for (auto _ : state) {
    DecipherWide(cipher, buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Md5(benchmark::State& state) {
  std::vector<uint8_t> buffer(size_t(state.range(0)), 0x5A);
  uint8_t digest[16];
  for (auto _ : state) {
    Md5Digest(buffer.data(), buffer.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

constexpr size_t kReplyBytes = 20480;

// Arguments: replies at once, instruction set (0 scalar, 1 AVX2, 2 AVX-512).
void BM_EncipherMany(benchmark::State& state) {
  // The first argument is the number of replies; the second selects the instruction set.
  const size_t n = size_t(state.range(0));
  const auto set = LaneSet(state.range(1));
  // An instruction set this CPU lacks is reported as skipped, and no work is done.
  if (!LaneSetSupported(set)) return state.SkipWithError("not on this CPU");
  std::vector<PacketCipher> ciphers;
  std::vector<std::vector<uint8_t>> buffers(n, std::vector<uint8_t>(kReplyBytes, 0x5A));
  std::vector<CipherJob> jobs;
  // All ciphers are built before any job is made, because the jobs keep pointers into the vector
  // and a later emplace_back could move its elements.
  for (size_t i = 0; i < n; ++i) {
    uint8_t key[16];
    for (int b = 0; b < 16; ++b) key[b] = uint8_t(kKey[b] + i);
    ciphers.emplace_back(key);
  }
  for (size_t i = 0; i < n; ++i) jobs.push_back({&ciphers[i], buffers[i].data(), kReplyBytes});
  for (auto _ : state) {
    EncipherMany(jobs.data(), jobs.size(), set);
    benchmark::DoNotOptimize(buffers[0].data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * n * kReplyBytes));
  state.SetLabel(LaneSetName(set));
}

void BM_Md5Many(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const auto set = LaneSet(state.range(1));
  if (!LaneSetSupported(set)) return state.SkipWithError("not on this CPU");
  // 16 bytes more than the reply, so that each digest lands right after its data.
  std::vector<std::vector<uint8_t>> buffers(n, std::vector<uint8_t>(kReplyBytes + 16, 0x5A));
  std::vector<DigestJob> jobs;
  for (size_t i = 0; i < n; ++i)
    jobs.push_back({buffers[i].data(), kReplyBytes, buffers[i].data() + kReplyBytes});
  for (auto _ : state) {
    Md5Many(jobs.data(), jobs.size(), set);
    benchmark::DoNotOptimize(buffers[0].data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * n * kReplyBytes));
  state.SetLabel(LaneSetName(set));
}

// Each lane benchmark runs 12 cases: 1, 8, 16 or 32 replies, each on all three instruction sets.
BENCHMARK(BM_EncipherMany)->ArgsProduct({{1, 8, 16, 32}, {0, 1, 2}});
BENCHMARK(BM_Md5Many)->ArgsProduct({{1, 8, 16, 32}, {0, 1, 2}});
// The single-stream benchmarks run on 1 KB and 64 KB buffers.
BENCHMARK(BM_TextbookEncipher)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Encipher)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Decipher)->Arg(1024)->Arg(65536);
BENCHMARK(BM_DecipherWide)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Md5)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
