// The ceiling that the protocol puts on tile replies: every 712 is digested
// (MD5 over its 12 header bytes and its body) and enciphered (body and
// digest), so a core cannot send more tiles per second than that work
// allows. Measured here, on this machine, on one thread:
//   single   one reply after another (MD5 and cipher one stream each)
//   lanes    batches of --batch replies (default 16) of sizes drawn from the
//            tile list, each with a key of its own, digested and enciphered
//            side by side in SIMD lanes as the server's readers do
// The limit is the lane rate times the cores that build replies: the server
// builds them on every core, so --cores defaults to this machine's count.
// Also printed: the cipher's aggregate rate over 8 and 16 replies of 20 KB
// at once, beside its one-stream rate.
//
// usage: kmap_tile_limit --list FILE [--seconds S] [--cores N] [--batch N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/mapdata/tile_list.h"
#include "crypto/cipher_lanes.h"
#include "crypto/idea_cipher.h"
#include "crypto/md5.h"
#include "crypto/md5_lanes.h"
#include "net/packet_header.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReplyHead = 36;  // echoed request bytes and the tile length

// Runs `work` (which handles `items` items) for about `seconds`; items per second.
template <class Work>
double Rate(double seconds, size_t items, Work work) {
  long rounds = 0;
  auto start = Clock::now(), end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point now;
  do {
    work();
    ++rounds;
    now = Clock::now();
  } while (now < end);
  return double(rounds) * double(items) / std::chrono::duration<double>(now - start).count();
}

PacketCipher KeyedCipher(size_t i) {
  uint8_t key[kIdeaKeySize];
  for (size_t b = 0; b < kIdeaKeySize; ++b) key[b] = uint8_t(i * 31 + b * 7 + 1);
  return PacketCipher(key);
}

// `count` packets (header, body, digest) with the given body sizes.
struct Replies {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<PacketCipher> ciphers;
  std::vector<DigestJob> digests;
  std::vector<CipherJob> jobs;
  size_t bytes = 0;

  explicit Replies(const std::vector<size_t>& bodies) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      packets.emplace_back(kMsgHeadSize + bodies[i] + kDigestSize, 0x5a);
      ciphers.push_back(KeyedCipher(i));
      bytes += packets.back().size();
    }
    for (size_t i = 0; i < bodies.size(); ++i) {
      uint8_t* p = packets[i].data();
      digests.push_back({p, kMsgHeadSize + bodies[i], p + kMsgHeadSize + bodies[i]});
      jobs.push_back({&ciphers[i], p + kMsgHeadSize, bodies[i] + kDigestSize});
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string list;
  double seconds = 2;
  int cores = int(std::thread::hardware_concurrency());
  int batch = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--list") list = argv[i + 1];
    else if (key == "--seconds") seconds = atof(argv[i + 1]);
    else if (key == "--cores") cores = atoi(argv[i + 1]);
    else if (key == "--batch") batch = atoi(argv[i + 1]);
  }
  std::vector<BenchTile> tiles = ReadTileList(list);
  if (tiles.empty() || seconds <= 0 || cores <= 0 || batch <= 0) {
    fprintf(stderr, "usage: kmap_tile_limit --list FILE [--seconds S] [--cores N] [--batch N]\n");
    return 2;
  }
  const double part = seconds / 4;

  // One reply of the mean size after another.
  const size_t mean_body = kReplyHead + size_t(MeanTileBytes(tiles) + 0.5);
  Replies one({mean_body});
  double single = Rate(part, 1, [&] {
    Md5Digest(one.digests[0].data, one.digests[0].length, one.digests[0].digest);
    one.ciphers[0].Encipher(one.jobs[0].data, one.jobs[0].length);
  });

  // Batches of replies of the list's sizes, in lanes.
  std::mt19937 rng(5);
  std::vector<size_t> bodies;
  for (int i = 0; i < batch; ++i) bodies.push_back(kReplyHead + tiles[rng() % tiles.size()].bytes);
  Replies many(bodies);
  double lanes = Rate(part, size_t(batch), [&] {
    Md5Many(many.digests.data(), many.digests.size());
    EncipherMany(many.jobs.data(), many.jobs.size());
  });

  // The cipher alone: one stream, and 8 and 16 replies of 20 KB at once.
  Replies stream({20480});
  double cipher_single = Rate(part / 2, 1, [&] { stream.ciphers[0].Encipher(stream.jobs[0].data, 20480); }) * 20480;
  double cipher_lanes[2];
  for (int k = 0; k < 2; ++k) {
    Replies same(std::vector<size_t>(size_t(8 << k), 20480));
    cipher_lanes[k] = Rate(part / 2, 8u << k, [&] { EncipherMany(same.jobs.data(), same.jobs.size()); }) * 20480;
  }

  printf("limit lanes=%s reply_body_bytes=%zu single_us_per_reply=%.1f single_tiles_per_s=%.0f batch=%d "
         "lanes_us_per_reply=%.1f per_core_tiles_per_s=%.0f cores=%d limit_tiles_per_s=%.0f\n",
         LaneSetName(BestLaneSet()), mean_body, 1e6 / single, single, batch, 1e6 / lanes, lanes, cores,
         lanes * cores);
  printf("cipher single_stream_MB_per_s=%.0f lanes_8x20KB_MB_per_s=%.0f lanes_16x20KB_MB_per_s=%.0f "
         "(aggregate on one core)\n",
         cipher_single / 1e6, cipher_lanes[0] / 1e6, cipher_lanes[1] / 1e6);
  return 0;
}
