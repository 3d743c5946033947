// The ceiling that the protocol puts on tile replies: every 712 is digested
// (MD5 over its 12 header bytes and its body) and enciphered (body and
// digest), so one core cannot send more tiles per second than that work
// allows for a reply of the mean size. Measured here, on this machine, on
// one thread; the limit is that rate times the cores that build replies.
//
// The server builds every reply on its single command thread (the digest and
// the encipherment run inside the reply build, while the session's slot lock
// is held), so the cores that do this work are one: --cores 1 by default.
//
// usage: kmap_tile_limit --list FILE [--seconds S] [--cores N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/mapdata/tile_list.h"
#include "crypto/idea_cipher.h"
#include "crypto/md5.h"
#include "net/packet_header.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReplyHead = 36;  // echoed request bytes and the tile length

}  // namespace

int main(int argc, char** argv) {
  std::string list;
  double seconds = 2;
  int cores = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--list") list = argv[i + 1];
    else if (key == "--seconds") seconds = atof(argv[i + 1]);
    else if (key == "--cores") cores = atoi(argv[i + 1]);
  }
  std::vector<BenchTile> tiles = ReadTileList(list);
  if (tiles.empty() || seconds <= 0 || cores <= 0) {
    fprintf(stderr, "usage: kmap_tile_limit --list FILE [--seconds S] [--cores N]\n");
    return 2;
  }
  const size_t body = kReplyHead + size_t(MeanTileBytes(tiles) + 0.5);
  // Header, body and digest, as the reply lies in its buffer.
  std::vector<uint8_t> packet(kMsgHeadSize + body + kDigestSize, 0x5a);
  const uint8_t key[kIdeaKeySize] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
  PacketCipher cipher(key);

  long replies = 0;
  auto start = Clock::now(), end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point now;
  do {
    for (int i = 0; i < 16; ++i) {
      Md5Digest(packet.data(), kMsgHeadSize + body, packet.data() + kMsgHeadSize + body);
      cipher.Encipher(packet.data() + kMsgHeadSize, body + kDigestSize);
    }
    replies += 16;
    now = Clock::now();
  } while (now < end);
  double elapsed = std::chrono::duration<double>(now - start).count();
  double per_core = double(replies) / elapsed;
  printf("limit reply_body_bytes=%zu cipher_md5_MB_per_s=%.1f us_per_reply=%.1f per_core_tiles_per_s=%.0f "
         "cores=%d limit_tiles_per_s=%.0f\n",
         body, per_core * double(packet.size()) / 1e6, 1e6 / per_core, per_core, cores, per_core * cores);
  return 0;
}
