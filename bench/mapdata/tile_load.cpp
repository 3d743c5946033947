// Load generator for tile requests: N client threads, each with its own
// KmClient logged in anonymously, each with one 711 in flight, asking for
// tiles of the list and checking the 712s. Reports tiles per second,
// latency percentiles, tile bytes per second and the client's own CPU time
// per tile.
//
// The request mix is uniform over the list, or skewed as map viewers ask
// (--mix zipf): the tile of popularity rank r is asked with a weight of
// 1 / r^s (--zipf S, default 1), the ranks spread over the list at random,
// so popular tiles lie in many stores.
//
// A reply picked at random with a chance of 1 in --verify N (default 16) is
// checked fully (digest, echoed bytes, tile length, and the tile bytes
// against the file in --tiles DIR, all files read into memory before the
// run so that no disk read falls inside it); the rest only by header and
// exact wire length, without deciphering: verifying every reply would cost
// the load generator about as much CPU as the server spends. A reply that
// does not arrive within 5 s, a refused or wrong reply fails the run (exit
// status 1).
//
// --server-pid P samples that process's CPU time (all its threads) at the
// start and end of the measured window and reports the server's CPU per
// tile. --order-out FILE writes the mix's tile order (for zipf: the list
// index of popularity rank 1, 2, ...; one per line) and exits, so another
// load generator (wrk) asks the same tiles equally often.
//
// usage: kmap_tile_load --port P --map N --list FILE [--clients N]
//                       [--seconds S] [--warmup S] [--label TEXT]
//                       [--mix uniform|zipf] [--zipf S] [--verify N] [--tiles DIR]
//                       [--server-pid P] [--seed N]
//        kmap_tile_load --list FILE --mix zipf --order-out FILE
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
  std::string mix = "uniform";
  double zipf = 1.0;
  int verify = 16;
  std::string tile_dir;  // the tile files, for comparing full checks
  int server_pid = 0;
  uint32_t seed = 1;
  std::string order_out;
};

// Picks tile indexes by the request mix.
class TilePicker {
 public:
  TilePicker(size_t count, const Options& o) {
    if (o.mix != "zipf") return;
    std::vector<size_t> rank(count);
    for (size_t i = 0; i < count; ++i) rank[i] = i;
    std::shuffle(rank.begin(), rank.end(), std::mt19937(99));
    tile_of_rank_ = rank;
    double total = 0;
    cumulative_.resize(count);
    for (size_t r = 0; r < count; ++r) cumulative_[r] = total += 1.0 / std::pow(double(r + 1), o.zipf);
    for (double& c : cumulative_) c /= total;
  }
  const std::vector<size_t>& order() const { return tile_of_rank_; }
  size_t Pick(std::mt19937& rng, size_t count) const {
    if (cumulative_.empty()) return std::uniform_int_distribution<size_t>(0, count - 1)(rng);
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    size_t r = size_t(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
    return tile_of_rank_[std::min(r, count - 1)];
  }

 private:
  std::vector<double> cumulative_;
  std::vector<size_t> tile_of_rank_;
};

struct ClientResult {
  std::vector<uint32_t> latencies_us;  // replies inside the measured window
  uint64_t tile_bytes = 0;
  long checked = 0;  // fully checked replies in the window
  long failures = 0;
  std::string error;
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--port")
      o->port = atoi(value);
    else if (key == "--map")
      o->map = atoi(value);
    else if (key == "--list")
      o->list = value;
    else if (key == "--clients")
      o->clients = atoi(value);
    else if (key == "--seconds")
      o->seconds = atof(value);
    else if (key == "--warmup")
      o->warmup = atof(value);
    else if (key == "--label")
      o->label = value;
    else if (key == "--mix")
      o->mix = value;
    else if (key == "--zipf")
      o->zipf = atof(value);
    else if (key == "--verify")
      o->verify = atoi(value);
    else if (key == "--tiles")
      o->tile_dir = value;
    else if (key == "--server-pid")
      o->server_pid = atoi(value);
    else if (key == "--seed")
      o->seed = uint32_t(strtoul(value, nullptr, 10));
    else if (key == "--order-out")
      o->order_out = value;
    else
      return false;
  }
  if (!o->order_out.empty()) return !o->list.empty() && o->mix == "zipf";
  return o->port > 0 && !o->list.empty() && o->clients > 0 && o->seconds > 0 && o->verify > 0 &&
         (o->mix == "uniform" || o->mix == "zipf");
}

bool LogInAnonymously(KmClient& client, std::string* error) {
  LoginRequest request;
  request.machine_code = 0x7115;
  std::vector<uint8_t> body = MakeLoginBody(request, client.Key());
  if (!client.Send(CMD_LOGIN, 0, body.data(), body.size())) return *error = "login not sent", false;
  auto reply = client.ReceiveCmd(CMD_LOGIN_REPLY);
  if (!reply) return *error = "no login reply", false;
  if (reply->head.nParam != 0) return *error = "login refused: " + std::to_string(reply->head.nParam), false;
  // The server state follows the login; after it only tile replies come.
  if (!client.ReceiveCmd(CMD_SERVER_STATE)) return *error = "no server state", false;
  return true;
}

// The tile file "DIR/z/x/y.png" that the store was built from; empty when
// it cannot be read.
std::vector<uint8_t> TileFile(const std::string& dir, const BenchTile& tile) {
  std::string path = dir + "/" + std::to_string(tile.z) + "/" + std::to_string(tile.x) + "/" +
                     std::to_string(tile.y) + ".png";
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  bytes.resize(tile.bytes);
  bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
  fclose(f);
  return bytes;
}

// The reply carries the request's first 16 bytes, the tile length, the
// request's bytes 20 to 35 and then exactly the tile (compared with its file
// when the tile folder is known).
bool ReplyMatches(const ClientPacket& reply, const std::vector<uint8_t>& request, const BenchTile& tile,
                  const std::vector<uint8_t>* file) {
  if (reply.head.nCmd != CMD_GET_TILE_REPLY || !(reply.wire_flag & kFlagEnciphered)) return false;
  if (reply.body.size() != kReplyHead + tile.bytes) return false;
  int32_t length;
  std::memcpy(&length, reply.body.data() + 16, 4);
  if (length != int32_t(tile.bytes) || std::memcmp(reply.body.data(), request.data(), 16) != 0 ||
      std::memcmp(reply.body.data() + 20, request.data() + 20, 16) != 0)
    return false;
  return !file || (file->size() == tile.bytes &&
                   std::memcmp(file->data(), reply.body.data() + kReplyHead, tile.bytes) == 0);
}

// Without deciphering: the header, and the wire length that a reply of this
// tile has (a compressed body is only known to be shorter).
bool HeaderMatches(const ClientPacket& reply, uint32_t tile_bytes) {
  if (reply.head.nCmd != CMD_GET_TILE_REPLY || reply.head.nParam != 0 || !(reply.wire_flag & kFlagEnciphered))
    return false;
  const int32_t plain = int32_t(kReplyHead + tile_bytes + kDigestSize);
  return (reply.wire_flag & kFlagCompressed) ? reply.wire_length < plain : reply.wire_length == plain;
}

void RunClient(const Options& o, const std::vector<BenchTile>& tiles,
               const std::vector<std::vector<uint8_t>>& files, const TilePicker& picker, int index,
               std::atomic<int>* ready, Clock::time_point* start, std::atomic<bool>* go,
               ClientResult* result) {
  KmClient client;
  bool ok = client.Connect("127.0.0.1", uint16_t(o.port)) && LogInAnonymously(client, &result->error);
  if (!ok && result->error.empty()) result->error = "connect failed";
  ready->fetch_add(1);
  while (!go->load()) std::this_thread::yield();
  if (!ok) return;
  const auto from =
      *start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  const auto end =
      from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // Seeded apart per client and per run; the full checks are drawn from a
  // stream of their own, so which replies are checked does not follow the
  // tile order.
  std::mt19937 rng(o.seed * 1000003u + uint32_t(index) * 7919u + 1);
  std::mt19937 check_rng(o.seed * 2654435761u + uint32_t(index) * 104729u + 17);
  std::bernoulli_distribution check(1.0 / o.verify);
  for (;;) {
    const size_t pick = picker.Pick(rng, tiles.size());
    const BenchTile& tile = tiles[pick];
    const bool full = check(check_rng);
    std::vector<uint8_t> request = MakeTileRequest(tile.x, tile.y, tile.z, o.map);
    auto sent = Clock::now();
    if (sent >= end) break;
    if (!client.Send(CMD_GET_TILE, 0, request.data(), request.size())) {
      result->error = "send failed";
      ++result->failures;
      return;
    }
    auto reply = full ? client.Receive() : client.ReceiveUnchecked();
    auto done = Clock::now();
    if (!reply) {
      result->error = "no tile reply";
      ++result->failures;
      return;
    }
    if (full ? !ReplyMatches(*reply, request, tile, files.empty() ? nullptr : &files[pick])
             : !HeaderMatches(*reply, tile.bytes)) {
      if (result->error.empty())
        result->error = full ? "a fully checked reply differs" : "a reply header or length differs";
      ++result->failures;
      continue;
    }
    if (full && done >= from && done < end) ++result->checked;
    if (done >= from && done < end) {
      result->latencies_us.push_back(
          uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(done - sent).count()));
      result->tile_bytes += tile.bytes;
    }
  }
}

// A process's user + system CPU seconds, all its threads; -1 when unreadable.
double ProcessCpuSeconds(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[2048];
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = 0;
  const char* p = strrchr(line, ')');  // the command name may hold spaces
  unsigned long long utime = 0, stime = 0;
  if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return -1;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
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
            "[--label TEXT] [--mix uniform|zipf] [--zipf S] [--verify N] [--tiles DIR]\n");
    return 2;
  }
  std::vector<BenchTile> tiles = ReadTileList(o.list);
  if (tiles.empty()) {
    fprintf(stderr, "kmap_tile_load: no tiles in %s\n", o.list.c_str());
    return 1;
  }
  const TilePicker picker(tiles.size(), o);
  if (!o.order_out.empty()) {
    FILE* out = fopen(o.order_out.c_str(), "w");
    if (!out) return 1;
    for (size_t index : picker.order()) fprintf(out, "%zu\n", index);
    return fclose(out) == 0 ? 0 : 1;
  }
  // Every tile file in memory before the run.
  std::vector<std::vector<uint8_t>> files;
  if (!o.tile_dir.empty()) {
    files.reserve(tiles.size());
    for (const BenchTile& t : tiles) {
      files.push_back(TileFile(o.tile_dir, t));
      if (files.back().size() != t.bytes) {
        fprintf(stderr, "kmap_tile_load: cannot read the tile file of %d/%d/%d\n", t.z, t.x, t.y);
        return 1;
      }
    }
  }
  std::vector<ClientResult> results(size_t(o.clients));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  for (int i = 0; i < o.clients; ++i)
    threads.emplace_back(RunClient, std::cref(o), std::cref(tiles), std::cref(files), std::cref(picker), i,
                         &ready, &start, &go, &results[size_t(i)]);
  while (ready.load() < o.clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  start = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  double cpu_from = CpuSeconds();
  double server_from = o.server_pid ? ProcessCpuSeconds(o.server_pid) : -1;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  double cpu = CpuSeconds() - cpu_from;
  double server_to = o.server_pid ? ProcessCpuSeconds(o.server_pid) : -1;
  double server_cpu = server_from >= 0 && server_to >= 0 ? server_to - server_from : -1;
  for (auto& t : threads) t.join();

  std::vector<uint32_t> latencies;
  uint64_t bytes = 0;
  long failures = 0, checked = 0;
  int errors_shown = 0;
  for (const ClientResult& r : results) {
    latencies.insert(latencies.end(), r.latencies_us.begin(), r.latencies_us.end());
    bytes += r.tile_bytes;
    failures += r.failures;
    checked += r.checked;
    if (!r.error.empty() && errors_shown++ < 3) fprintf(stderr, "kmap_tile_load: %s\n", r.error.c_str());
  }
  // A run without a single fully checked reply proves nothing about the bytes.
  if (latencies.empty() || checked == 0) {
    fprintf(stderr, "kmap_tile_load: %s\n",
            latencies.empty() ? "no tile in the measured window" : "no reply was fully checked");
    ++failures;
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty()
               ? 0u
               : latencies[std::min(latencies.size() - 1, size_t(p * double(latencies.size())))];
  };
  double tps = double(latencies.size()) / o.seconds;
  printf(
      "%s mix=%s clients=%d seconds=%.1f tiles=%zu tiles_per_s=%.0f p50_us=%u p99_us=%u MB_per_s=%.1f "
      "client_cpu_us_per_tile=%.0f server_cpu_us_per_tile=%.1f checked=%ld failures=%ld\n",
      o.label.c_str(), o.mix.c_str(), o.clients, o.seconds, latencies.size(), tps, pct(0.50), pct(0.99),
      double(bytes) / o.seconds / 1e6, latencies.empty() ? 0 : cpu * 1e6 / double(latencies.size()),
      latencies.empty() || server_cpu < 0 ? 0 : server_cpu * 1e6 / double(latencies.size()), checked,
      failures);
  return failures ? 1 : 0;
}
