// Cost of building a reply: compression level against an already-compressed
// body (a map tile) and a compressible one, with digest and encipherment.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "net/packet.h"
#include "net/packet_codec.h"
#include "protocol/command_codes.h"

namespace {

// Random bytes stand in for a PNG or JPEG tile: compressed data does not
// shrink again.
std::vector<uint8_t> TileBody(size_t size) {
  // The fixed seed gives every run the same bytes. Keeping only the low byte of each draw produces
  // data that deflate cannot shrink.
  std::mt19937 random(42);
  std::vector<uint8_t> body(size);
  for (auto& b : body) b = uint8_t(random());
  return body;
}

std::vector<uint8_t> TextBody(size_t size) {
  std::vector<uint8_t> body(size);
  // Repeats the 18-character phrase, raising every byte by 0, 1 or 2 according to its 997-byte
  // block. For example, i=1000 gives index 10, a space, plus 1.
  for (size_t i = 0; i < size; ++i) body[i] = uint8_t("map object record "[i % 18] + (i / 997) % 3);
  return body;
}

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// `make` picks the body kind; the body is built once, outside the timed loop.
void BM_BuildPacket(benchmark::State& state, std::vector<uint8_t> (*make)(size_t)) {
  auto body = make(size_t(state.range(0)));
  PacketCipher cipher(kKey);
  for (auto _ : state) {
    // Both flags are set, so each iteration compresses and enciphers the whole body; the cipher is
    // set up once, outside the loop.
    Packet* skb = BuildPacket(&cipher, kFlagEnciphered | kFlagCompressed, 0, CMD_GET_TILE_REPLY, 0,
                              body.data(), int32_t(body.size()), 0);
    benchmark::DoNotOptimize(skb);
    // Holds the length of the last packet built, so the output size can be compared with the input
    // size range(0).
    state.counters["wire"] = double(skb->MsgLen());
    FreePacket(skb);
  }
  // Throughput counts input body bytes, not wire bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Compress(benchmark::State& state, std::vector<uint8_t> (*make)(size_t)) {
  auto body = make(size_t(state.range(0)));
  int level = int(state.range(1));
  // compressBound gives the worst-case output size, so even the incompressible tile fits.
  std::vector<uint8_t> out(compressBound(uLong(body.size())));
  for (auto _ : state) {
    // Reset on every iteration because compress2 overwrites it with the compressed length.
    uLongf size = uLongf(out.size());
    compress2(out.data(), &size, body.data(), uLong(body.size()), level);
    benchmark::DoNotOptimize(out.data());
    state.counters["out"] = double(size);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Enciphers only, giving the cost without compression to set against the tile case of
// BM_BuildPacket.
void BM_Encipher(benchmark::State& state) {
  auto body = TileBody(size_t(state.range(0)));
  PacketCipher cipher(kKey);
  for (auto _ : state) {
    Packet* skb =
        BuildPacket(&cipher, kFlagEnciphered, 0, CMD_GET_TILE_REPLY, 0, body.data(), int32_t(body.size()), 0);
    benchmark::DoNotOptimize(skb);
    FreePacket(skb);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK_CAPTURE(BM_BuildPacket, tile, TileBody)->Arg(20000)->Arg(50000);
BENCHMARK_CAPTURE(BM_BuildPacket, text, TextBody)->Arg(20000)->Arg(50000);
// Each pair is the body size and the zlib level, where 1 is fastest and 6 is zlib's default.
BENCHMARK_CAPTURE(BM_Compress, tile, TileBody)
    ->Args({50000, 1})
    ->Args({50000, 6})
    ->Args({20000, 1})
    ->Args({20000, 6});
BENCHMARK_CAPTURE(BM_Compress, text, TextBody)->Args({50000, 1})->Args({50000, 6});
BENCHMARK(BM_Encipher)->Arg(20000)->Arg(50000);
BENCHMARK_MAIN();
