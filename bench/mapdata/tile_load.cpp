// Load generator for tile requests: N client threads, each with its own
// KmClient logged in anonymously, each with one 711 in flight, asking for
// random tiles of the list and checking every 712 (digest, echoed bytes,
// tile length). Reports tiles per second, latency percentiles, tile bytes
// per second and the client's own CPU time per tile.
//
// usage: kmap_tile_load --port P --map N --list FILE [--clients N]
//                       [--seconds S] [--warmup S] [--label TEXT]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/mapdata/tile_list.h"
#include "client/km_client.h"
#include "client/login.h"
#include "protocol/command_codes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReplyHead = 36;

struct Options {
  int port = 0;
  int map = 0;
  std::string list;
  int clients = 10;
  double seconds = 5;
  double warmup = 1;
  std::string label = "server";
};

struct ClientResult {
  std::vector<uint32_t> latencies_us;  // replies inside the measured window
  uint64_t tile_bytes = 0;
  long failures = 0;
  std::string error;
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--port") o->port = atoi(value);
    else if (key == "--map") o->map = atoi(value);
    else if (key == "--list") o->list = value;
    else if (key == "--clients") o->clients = atoi(value);
    else if (key == "--seconds") o->seconds = atof(value);
    else if (key == "--warmup") o->warmup = atof(value);
    else if (key == "--label") o->label = value;
    else return false;
  }
  return o->port > 0 && !o->list.empty() && o->clients > 0 && o->seconds > 0;
}

bool LogInAnonymously(KmClient& client, std::string* error) {
  LoginRequest request;
  request.machine_code = 0x7115;
  std::vector<uint8_t> body = MakeLoginBody(request, client.Key());
  if (!client.Send(CMD_LOGIN, 0, body.data(), body.size())) return *error = "login not sent", false;
  auto reply = client.ReceiveCmd(CMD_LOGIN_REPLY);
  if (!reply) return *error = "no login reply", false;
  if (reply->head.nParam != 0) return *error = "login refused: " + std::to_string(reply->head.nParam), false;
  return true;
}

// The reply carries the request's first 16 bytes, the tile length and then
// exactly the tile.
bool ReplyMatches(const ClientPacket& reply, const std::vector<uint8_t>& request, uint32_t tile_bytes) {
  if (reply.head.nCmd != CMD_GET_TILE_REPLY || !(reply.wire_flag & kFlagEnciphered)) return false;
  if (reply.body.size() != kReplyHead + tile_bytes) return false;
  int32_t length;
  std::memcpy(&length, reply.body.data() + 16, 4);
  return length == int32_t(tile_bytes) && std::memcmp(reply.body.data(), request.data(), 16) == 0;
}

void RunClient(const Options& o, const std::vector<BenchTile>& tiles, int index, std::atomic<int>* ready,
               Clock::time_point* start, std::atomic<bool>* go, ClientResult* result) {
  KmClient client;
  bool ok = client.Connect("127.0.0.1", uint16_t(o.port)) && LogInAnonymously(client, &result->error);
  if (!ok && result->error.empty()) result->error = "connect failed";
  ready->fetch_add(1);
  while (!go->load()) std::this_thread::yield();
  if (!ok) return;
  const auto from = *start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  const auto end = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::mt19937 rng(uint32_t(index) * 7919u + 1);
  std::uniform_int_distribution<size_t> pick(0, tiles.size() - 1);
  for (;;) {
    const BenchTile& tile = tiles[pick(rng)];
    std::vector<uint8_t> request = MakeTileRequest(tile.x, tile.y, tile.z, o.map);
    auto sent = Clock::now();
    if (sent >= end) break;
    if (!client.Send(CMD_GET_TILE, 0, request.data(), request.size())) {
      result->error = "send failed";
      ++result->failures;
      return;
    }
    auto reply = client.ReceiveCmd(CMD_GET_TILE_REPLY);
    auto done = Clock::now();
    if (!reply) {
      result->error = "no tile reply";
      ++result->failures;
      return;
    }
    if (!ReplyMatches(*reply, request, tile.bytes)) {
      ++result->failures;
      continue;
    }
    if (done >= from && done < end) {
      result->latencies_us.push_back(uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(done - sent).count()));
      result->tile_bytes += tile.bytes;
    }
  }
}

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    fprintf(stderr,
            "usage: kmap_tile_load --port P --map N --list FILE [--clients N] [--seconds S] [--warmup S] "
            "[--label TEXT]\n");
    return 2;
  }
  std::vector<BenchTile> tiles = ReadTileList(o.list);
  if (tiles.empty()) {
    fprintf(stderr, "kmap_tile_load: no tiles in %s\n", o.list.c_str());
    return 1;
  }
  std::vector<ClientResult> results(size_t(o.clients));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  for (int i = 0; i < o.clients; ++i)
    threads.emplace_back(RunClient, std::cref(o), std::cref(tiles), i, &ready, &start, &go, &results[size_t(i)]);
  while (ready.load() < o.clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  start = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  double cpu_from = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  double cpu = CpuSeconds() - cpu_from;
  for (auto& t : threads) t.join();

  std::vector<uint32_t> latencies;
  uint64_t bytes = 0;
  long failures = 0;
  for (const ClientResult& r : results) {
    latencies.insert(latencies.end(), r.latencies_us.begin(), r.latencies_us.end());
    bytes += r.tile_bytes;
    failures += r.failures;
    if (!r.error.empty() && failures <= 3) fprintf(stderr, "kmap_tile_load: %s\n", r.error.c_str());
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0u : latencies[std::min(latencies.size() - 1, size_t(p * double(latencies.size())))];
  };
  double tps = double(latencies.size()) / o.seconds;
  printf("%s clients=%d seconds=%.1f tiles=%zu tiles_per_s=%.0f p50_us=%u p99_us=%u MB_per_s=%.1f "
         "client_cpu_us_per_tile=%.0f failures=%ld\n",
         o.label.c_str(), o.clients, o.seconds, latencies.size(), tps, pct(0.50), pct(0.99),
         double(bytes) / o.seconds / 1e6, latencies.empty() ? 0 : cpu * 1e6 / double(latencies.size()), failures);
  return failures ? 1 : 0;
}
