// The server-side cost of one tile, piece by piece, against the per-reply
// protocol work that every 712 pays anyway (encipher + MD5 of the reply).
//
//   build/bench/mapdata/tile_path_bench --benchmark_min_time=2
//
// Builds two stores of 10,000 tiles (8-30 KB, a 100 x 100 square of zoom 16
// crossing block borders) with 1, 4, 16 and 64 KB pages in a temporary
// directory (KMAP_BENCH_TILES changes the count), then measures, per tile:
//   Encipher       the packet cipher over a reply of the mean size
//   CipherAndMd5   encipher + digest of that reply (the baseline)
//   StoreRead      TileStoreCache::GetMapFromDownload, page transform included
//   RequestTile    the same through the map-data thread's mailbox (wall time:
//                  the work happens on the other thread)
//   MailboxRoundTrip  one empty mailbox command (wall time)
//   BuildReply712  copying the tile behind the echoed request bytes
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>
#include <vector>

#include "crypto/idea_cipher.h"
#include "crypto/md5.h"
#include "foundation/alloc.h"
#include "mapdata/map_data_thread.h"
#include "mapdata/tile_store_cache.h"
#include "mapdata/tile_store_writer.h"
#include "protocol/tile_records.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kZoom = 16;
constexpr int32_t kX0 = 33000, kY0 = 21950;  // the square crosses block borders in both directions

// One map number per page size of its stores: 200, 201, ...
constexpr uint32_t kPageSizes[] = {1024, 4096, 16384, 65536};
int32_t MapOfPageSize(uint32_t page) {
  return int32_t(200 +
                 (std::find(std::begin(kPageSizes), std::end(kPageSizes), page) - std::begin(kPageSizes)));
}

struct Fixture {
  fs::path dir;
  int side = 100;
  size_t mean_size = 0;
  std::vector<std::pair<int32_t, int32_t>> order;  // random request order

  Fixture() {
    const char* count = getenv("KMAP_BENCH_TILES");
    int tiles = count ? atoi(count) : 10000;
    side = 1;
    while (side * side < tiles) ++side;
    dir = fs::temp_directory_path() / ("kmap_tile_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> size(8 * 1024, 30 * 1024);
    std::vector<uint8_t> bytes(30 * 1024);
    for (auto& b : bytes) b = uint8_t(rng());
    size_t total = 0;
    for (uint32_t page : kPageSizes) {
      TileStoreWriter writer(dir.string(), MapOfPageSize(page), MakeTileStoreKey(kDefaultTileStoreKey), page);
      std::mt19937 sizes(11);
      std::string error;
      for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
          size_t n = size(sizes);
          total += n;
          if (!writer.Put(kX0 + i, kY0 + j, kZoom, bytes.data(), n, 0, &error)) abort();
        }
      if (!writer.Finish(&error)) abort();
    }
    mean_size = total / (std::size(kPageSizes) * size_t(side * side));
    for (int i = 0; i < side; ++i)
      for (int j = 0; j < side; ++j) order.emplace_back(kX0 + i, kY0 + j);
    std::shuffle(order.begin(), order.end(), rng);
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_Encipher(benchmark::State& state) {
  Fixture& f = Shared();
  const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  PacketCipher cipher(key);
  std::vector<uint8_t> reply(f.mean_size + 36 + 16);
  for (auto _ : state) {
    cipher.Encipher(reply.data(), reply.size());
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * reply.size()));
}

void BM_CipherAndMd5(benchmark::State& state) {
  Fixture& f = Shared();
  const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  PacketCipher cipher(key);
  std::vector<uint8_t> reply(f.mean_size + 36 + 16);
  uint8_t digest[16];
  for (auto _ : state) {
    Md5Digest(reply.data(), reply.size() - 16, digest);
    cipher.Encipher(reply.data(), reply.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * reply.size()));
}

void BM_StoreRead(benchmark::State& state) {
  Fixture& f = Shared();
  TileStoreCache sdb;
  sdb.Init(f.dir.string(), kDefaultTileStoreKey);
  int32_t map = MapOfPageSize(uint32_t(state.range(0)));
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto [x, y] = f.order[i++ % f.order.size()];
    uint8_t* data = nullptr;
    int n = sdb.GetMapFromDownload(x, y, kZoom, map, true, &data);
    if (n <= 0) state.SkipWithError("tile missing");
    bytes += size_t(n);
    KmFree(data);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}

void BM_RequestTile(benchmark::State& state) {
  Fixture& f = Shared();
  MapDataThread thread;
  thread.Start(f.dir.string(), kDefaultTileStoreKey);
  int32_t map = MapOfPageSize(uint32_t(state.range(0)));
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto [x, y] = f.order[i++ % f.order.size()];
    TileData tile = thread.RequestTile(x, y, kZoom, map);
    if (tile.length() <= 0) state.SkipWithError("tile missing");
    bytes += size_t(tile.length());
  }
  thread.Stop();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}

void BM_MailboxRoundTrip(benchmark::State& state) {
  Fixture& f = Shared();
  MapDataThread thread;
  thread.Start(f.dir.string(), kDefaultTileStoreKey);
  for (auto _ : state) benchmark::DoNotOptimize(thread.PostMapCommand(kMapCmdWake, nullptr));
  thread.Stop();
  state.SetItemsProcessed(state.iterations());
}

void BM_BuildReply712(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<uint8_t> tile(f.mean_size, 0x42);
  uint8_t request[36] = {};
  TileRequest r = ParseTileRequest711(request, sizeof request);
  for (auto _ : state) {
    auto body = BuildTileReply712(r, tile.data(), int(tile.size()));
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Encipher);
BENCHMARK(BM_CipherAndMd5);
BENCHMARK(BM_StoreRead)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536);
BENCHMARK(BM_RequestTile)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->UseRealTime();
BENCHMARK(BM_MailboxRoundTrip)->UseRealTime();
BENCHMARK(BM_BuildReply712);

}  // namespace

BENCHMARK_MAIN();
