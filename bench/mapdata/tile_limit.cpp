// What the protocol's own work costs per tile reply: every 712 is digested
// (MD5 over its 12 header bytes and its body) and enciphered (body and
// digest). Measured here on one thread, as the server's readers do it: a
// batch of replies of sizes drawn from the tile list, each with a key of
// its own, digested and enciphered side by side in SIMD lanes.
//
// The replies are taken in turn from a working set larger than the CPU's
// caches (--working-set-mb, default 256), so every batch comes from memory
// as a server's replies do. The figure leaves out everything else a server
// does for a tile (reading the request, finding the tile, writing the
// reply), so the rate it gives is a ceiling, never a target.
//
// For each batch size in --batches (default 1,16; the tile bench adds the
// batch its server actually saw) one line:
//   cipher_ceiling batch=B lanes=SET reply_bytes=MEAN us_per_reply=T replies_per_s=R
// and the cipher's aggregate rate over 8 and 16 replies of 20 KB at once
// beside its one-stream rate, from the same working set.
//
// usage: kmap_tile_limit --list FILE [--seconds S] [--batches B,B,...] [--working-set-mb N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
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

PacketCipher KeyedCipher(size_t i) {
  uint8_t key[kIdeaKeySize];
  for (size_t b = 0; b < kIdeaKeySize; ++b) key[b] = uint8_t(i * 31 + b * 7 + 1);
  return PacketCipher(key);
}

// Replies (header, body, digest) of the given body sizes, each with a key of
// its own, in one working set.
struct Replies {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<PacketCipher> ciphers;
  std::vector<DigestJob> digests;
  std::vector<CipherJob> jobs;
  size_t bytes = 0;

  explicit Replies(const std::vector<size_t>& bodies) {
    packets.reserve(bodies.size());
    ciphers.reserve(bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
      packets.emplace_back(kMsgHeadSize + bodies[i] + kDigestSize, uint8_t(0x5a + i));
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

// Bodies drawn from the list until they fill `bytes`, a whole number of batches.
std::vector<size_t> DrawBodies(const std::vector<BenchTile>& tiles, size_t bytes, size_t batch,
                               uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<size_t> bodies;
  size_t total = 0;
  while (total < bytes || bodies.size() % batch != 0) {
    bodies.push_back(kReplyHead + tiles[rng() % tiles.size()].bytes);
    total += bodies.back();
  }
  return bodies;
}

// Runs `work(first)` over the working set in groups of `batch` for about
// `seconds`; replies per second.
template <class Work>
double Rate(double seconds, size_t replies, size_t batch, Work work) {
  long groups = 0;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point now;
  size_t first = 0;
  do {
    work(first);
    first = (first + batch) % replies;
    ++groups;
    now = Clock::now();
  } while (now < end);
  return double(groups) * double(batch) / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string list;
  double seconds = 2;
  std::vector<int> batches = {1, 16};
  size_t working_set = size_t(256) << 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--list")
      list = argv[i + 1];
    else if (key == "--seconds")
      seconds = atof(argv[i + 1]);
    else if (key == "--working-set-mb")
      working_set = size_t(atoi(argv[i + 1])) << 20;
    else if (key == "--batches") {
      batches.clear();
      std::stringstream in(argv[i + 1]);
      for (std::string b; std::getline(in, b, ',');) batches.push_back(atoi(b.c_str()));
    }
  }
  std::vector<BenchTile> tiles = ReadTileList(list);
  bool batches_ok = !batches.empty();
  for (int b : batches) batches_ok = batches_ok && b > 0 && b <= 1024;
  if (tiles.empty() || seconds <= 0 || !batches_ok || working_set == 0) {
    fprintf(stderr,
            "usage: kmap_tile_limit --list FILE [--seconds S] [--batches B,B,...] [--working-set-mb N]\n");
    return 2;
  }
  const double part = seconds / double(batches.size() + 1);
  const char* lanes = LaneSetName(BestLaneSet());

  for (int b : batches) {
    const size_t batch = size_t(b);
    Replies set(DrawBodies(tiles, working_set, batch, 5 + uint32_t(b)));
    const size_t count = set.packets.size();
    double rate = Rate(part, count, batch, [&](size_t first) {
      Md5Many(set.digests.data() + first, batch);
      EncipherMany(set.jobs.data() + first, batch);
    });
    printf(
        "cipher_ceiling batch=%d lanes=%s reply_bytes=%.0f us_per_reply=%.2f replies_per_s=%.0f "
        "working_set_MB=%zu\n",
        b, lanes, double(set.bytes) / double(count), 1e6 / rate, rate, set.bytes >> 20);
    fflush(stdout);
  }

  // The cipher alone over replies of 20 KB: one stream, and 8 and 16 at once.
  const size_t k20 = 20480;
  Replies same(std::vector<size_t>(std::max<size_t>(working_set / k20 / 16, 1) * 16, k20));
  const size_t count = same.packets.size();
  double single = Rate(part / 3, count, 1, [&](size_t first) { EncipherMany(same.jobs.data() + first, 1); });
  double eight = Rate(part / 3, count, 8, [&](size_t first) { EncipherMany(same.jobs.data() + first, 8); });
  double sixteen =
      Rate(part / 3, count, 16, [&](size_t first) { EncipherMany(same.jobs.data() + first, 16); });
  printf(
      "cipher_ceiling_20KB lanes=%s single_stream_MB_per_s=%.0f lanes_8x_MB_per_s=%.0f "
      "lanes_16x_MB_per_s=%.0f "
      "(aggregate on one core)\n",
      lanes, single * double(k20) / 1e6, eight * double(k20) / 1e6, sixteen * double(k20) / 1e6);
  return 0;
}
