// Soak load: many connections held open for a long time with a steady mix
// of time queries, tiles, logins, position reports and object writes, while
// the server's resident size, descriptors and queues are sampled.
//
//   bench/soak/run_soak.sh [SECONDS] [CONNECTIONS]   (sets everything up)
//   kmap_soak_load --port P --metrics-port M --server-pid PID --db HOST:PORT --user U --password W
//                  --list TILES --map N [--conns 10000] [--users 1000] [--seconds 3600]
//                  [--rate 400] [--threads 16] [--interval 10] [--burst-seconds S] [--csv FILE]
//
// Connections come from 127.0.0.1 to 127.0.0.8 in turn, as several offices
// would. `users` of them log in as accounts of their own (seeded here),
// the rest anonymously. Each thread visits its connections in turn, one
// operation per visit, paced so that all threads together make `rate`
// operations a second:
//   anonymous: a time query or a tile (711);
//   user: a position report (725, waits for 726), an object write (337,
//         waits for 338) or a time query;
//   either, one visit in 20: the connection is closed and made again with a
//         fresh login.
// A visit whose slot has passed (the thread fell behind) is skipped, not
// made up in a burst; skipped slots are counted.
// The last --burst-seconds (default a quarter of the run, at most 60) are a
// phase with every connection active at once: each thread sends a time
// query on every one of its connections, then takes all the replies, over
// and over, so that as many requests are in flight as there are connections.
// Every reply is checked (a tile's exactly: header, the tile's length, the
// whole length); any failure makes the exit status 1.
// Every `interval` seconds one CSV line: elapsed seconds, the server's RSS
// (KB), descriptors and threads, its /metrics connections, queues and
// replies waiting, this interval's operations by kind and failures, then
// the interval's latency percentiles over every operation (p50, p99, max in
// microseconds), its skipped slots and the phase (steady or burst).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/db/bench_users.h"
#include "bench/mapdata/tile_list.h"
#include "client/km_client.h"
#include "client/login.h"
#include "client/messages.h"
#include "db/mysql_connection.h"
#include "db/object_tables.h"
#include "protocol/command_codes.h"
#include "protocol/object_records.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFirstUserId = 930000;
constexpr int kSourceAddresses = 8;
constexpr int kReplyTimeoutMs = 15000;
constexpr int kObjectPayload = 512;
constexpr size_t kTileReplyHead = 36;  // echoed request bytes and the tile length

struct Options {
  bench::Options base;
  uint16_t metrics_port = 0;
  int server_pid = 0;
  std::string list;
  int32_t map = 100;
  int conns = 10000;
  int users = 1000;
  int rate = 400;
  int threads = 16;
  int interval = 10;
  int burst_seconds = -1;  // -1: a quarter of the run, at most 60
  std::string csv;
};

enum Op { kTime, kTile, kReport, kObject, kLogin, kOpCount };
const char* const kOpNames[kOpCount] = {"time", "tile", "report", "object", "login"};

struct Counters {
  std::atomic<long> done[kOpCount] = {};
  std::atomic<long> failed{0};
  std::atomic<long> skipped{0};
  // Latencies of this interval, in microseconds; taken by the sampler.
  std::mutex latency_lock;
  std::vector<uint32_t> latencies_us;
  void Took(Clock::time_point since) {
    uint32_t us =
        uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count());
    std::lock_guard<std::mutex> guard(latency_lock);
    latencies_us.push_back(us);
  }
  std::vector<uint32_t> TakeLatencies() {
    std::lock_guard<std::mutex> guard(latency_lock);
    return std::move(latencies_us);
  }
};

struct Conn {
  int user_id = 0;  // 0: anonymous
  std::string source;
  std::unique_ptr<KmClient> client;
  uint32_t report_time = 0;
};

class SoakClient {
 public:
  SoakClient(const Options& o, const std::vector<BenchTile>& tiles, Counters& counters)
      : o_(o), tiles_(tiles), counters_(counters) {
    head_.uoparentid = kRootGroupId;
    head_.type = 7;
    head_.mtime = 1700000000;
    head_.md5 = 1;
    head_.datalen = kObjectPayload;
    CopyObjName(head_.name, "soak");
    object_.assign(sizeof head_ + kObjectPayload, 0x5A);
    std::memcpy(object_.data(), &head_, sizeof head_);
  }

  // Connects and logs in; false (counted as a failure) when either fails.
  bool Open(Conn& c) {
    c.client = std::make_unique<KmClient>();
    c.client->SetSourceAddress(c.source);
    if (!c.client->Connect("127.0.0.1", o_.base.port, kReplyTimeoutMs) || !LogIn(c)) {
      c.client.reset();
      ++counters_.failed;
      return false;
    }
    ++counters_.done[kLogin];
    return true;
  }

  // One operation on `c`, reopening it first when it was lost.
  void Visit(Conn& c, std::mt19937& rng) {
    if (!c.client && !Open(c)) return;
    int roll = int(rng() % 100);
    if (roll < 5) {
      c.client.reset();
      Open(c);
      return;
    }
    Op op = c.user_id == 0 ? (roll < 50 ? kTime : kTile)
                           : (roll < 45   ? kReport
                              : roll < 75 ? kObject
                                          : kTime);
    const auto begin = Clock::now();
    if (Run(c, op, rng)) {
      ++counters_.done[op];
      counters_.Took(begin);
    } else {
      ++counters_.failed;
      c.client.reset();
    }
  }

 private:
  bool LogIn(Conn& c) {
    LoginRequest request;
    if (c.user_id != 0) {
      request.name = bench::NameOf(c.user_id);
      request.password = "pw";
      request.prove_digest = false;
      request.machine_code = bench::MachineOf(c.user_id);
      request.pc_flag = 1;
      request.desc1 = 300;
      request.user_id = c.user_id;
    } else {
      request.machine_code = 0x50a4;
    }
    std::vector<uint8_t> body = MakeLoginBody(request, c.client->Key());
    if (!c.client->Send(CMD_LOGIN, 0, body.data(), body.size())) return false;
    auto reply = c.client->ReceiveCmd(CMD_LOGIN_REPLY, kReplyTimeoutMs);
    const int32_t expected = c.user_id != 0 ? 1 : 0;
    return reply && reply->head.nParam == expected && c.client->ReceiveCmd(CMD_SERVER_STATE, kReplyTimeoutMs);
  }

  bool Run(Conn& c, Op op, std::mt19937& rng) {
    KmClient& client = *c.client;
    switch (op) {
      case kTime:
        return client.Send(CMD_GET_TIME, 0) &&
               TimeReplyGood(client.ReceiveCmd(CMD_GET_TIME_REPLY, kReplyTimeoutMs));
      case kTile: {
        const BenchTile& t = tiles_[rng() % tiles_.size()];
        std::vector<uint8_t> request = MakeTileRequest(t.x, t.y, t.z, o_.map);
        if (!client.Send(CMD_GET_TILE, 0, request.data(), request.size())) return false;
        auto reply = client.ReceiveCmd(CMD_GET_TILE_REPLY, kReplyTimeoutMs);
        int32_t length = -1;
        if (reply && reply->body.size() >= kTileReplyHead) std::memcpy(&length, reply->body.data() + 16, 4);
        return reply && reply->head.nParam == 0 && length == int32_t(t.bytes) &&
               reply->body.size() == kTileReplyHead + t.bytes;
      }
      case kReport: {
        c.report_time += 2;
        std::vector<uint8_t> report = MakePositionReport(30.65, 114.12, 42, 0, c.report_time, true);
        return client.Send(CMD_COMP_SEND_STA, 0, report.data(), report.size()) &&
               client.ReceiveCmd(CMD_COMP_SEND_STA_REPLY, kReplyTimeoutMs);
      }
      case kObject: {
        if (!client.Send(CMD_SET_OBJ_DATA, 1, object_.data(), object_.size())) return false;
        auto written = client.ReceiveCmd(CMD_SET_OBJ_DATA_REPLY, kReplyTimeoutMs);
        return written && written->body.size() == 8;
      }
      default:
        return false;
    }
  }

 public:
  // A 4 with the server's time, within two seconds of this machine's clock.
  static bool TimeReplyGood(const std::optional<ClientPacket>& reply) {
    uint32_t at = 0;
    if (!reply || reply->body.size() != sizeof at) return false;
    std::memcpy(&at, reply->body.data(), sizeof at);
    const long skew = long(at) - long(time(nullptr));
    return skew >= -2 && skew <= 2;
  }

  // The burst phase: a time query on every connection of `mine` first, then
  // every reply; a lost connection is made again on the next wave.
  void Wave(const std::vector<Conn*>& mine) {
    std::vector<Conn*> sent;
    const auto begin = Clock::now();
    for (Conn* c : mine) {
      if (!c->client && !Open(*c)) continue;
      if (c->client->Send(CMD_GET_TIME, 0)) {
        sent.push_back(c);
      } else {
        ++counters_.failed;
        c->client.reset();
      }
    }
    for (Conn* c : sent) {
      if (TimeReplyGood(c->client->ReceiveCmd(CMD_GET_TIME_REPLY, kReplyTimeoutMs))) {
        ++counters_.done[kTime];
        counters_.Took(begin);
      } else {
        ++counters_.failed;
        c->client.reset();
      }
    }
  }

 private:
  const Options& o_;
  const std::vector<BenchTile>& tiles_;
  Counters& counters_;
  tagObjHead head_{};
  std::vector<uint8_t> object_;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  o->base = bench::ParseOptions(argc, argv, [&](const std::string& a, const std::string& v) {
    if (a == "--metrics-port")
      o->metrics_port = uint16_t(std::atoi(v.c_str()));
    else if (a == "--server-pid")
      o->server_pid = std::atoi(v.c_str());
    else if (a == "--list")
      o->list = v;
    else if (a == "--map")
      o->map = std::atoi(v.c_str());
    else if (a == "--conns")
      o->conns = std::atoi(v.c_str());
    else if (a == "--users")
      o->users = std::atoi(v.c_str());
    else if (a == "--rate")
      o->rate = std::atoi(v.c_str());
    else if (a == "--threads")
      o->threads = std::atoi(v.c_str());
    else if (a == "--interval")
      o->interval = std::atoi(v.c_str());
    else if (a == "--burst-seconds")
      o->burst_seconds = std::atoi(v.c_str());
    else if (a == "--csv")
      o->csv = v;
  });
  // The shared default is for short benchmarks; a soak lasts an hour.
  bool seconds_given = false;
  for (int i = 1; i < argc; ++i) seconds_given |= std::strcmp(argv[i], "--seconds") == 0;
  if (!seconds_given) o->base.seconds = 3600;
  if (o->burst_seconds < 0) o->burst_seconds = std::min(60, o->base.seconds / 4);
  return o->base.port > 0 && o->server_pid > 0 && !o->list.empty() && o->conns > 0 && o->users >= 0 &&
         o->users <= o->conns && o->rate > 0 && o->threads > 0 && o->interval > 0 &&
         o->burst_seconds <= o->base.seconds;
}

// Accounts with a root folder and a store interval of one second.
bool SeedAccounts(const Options& o) {
  MysqlConnection db;
  if (!bench::Connect(o.base, db)) return false;
  CreateObjectTables(db);  // fails harmlessly where they exist
  if (!bench::SeedUsers(db, kFirstUserId, o.users, "9,1,3650,0,0,0,0,0,0")) return false;
  const std::string range =
      " between " + std::to_string(kFirstUserId) + " and " + std::to_string(kFirstUserId + o.users);
  db.Query("delete from user_obj_0 where userid" + range);
  db.Query("delete from user_obj_group_0 where userid" + range);
  db.Query("delete from user_sta where id" + range);
  for (int id = kFirstUserId; id < kFirstUserId + o.users; ++id) {
    if (!db.Query("insert into user_obj_group_0 values (" + std::to_string(id) +
                  ",1,0,0,0,0,0,0,0,1,0,'Root',0,0,'')")) {
      fprintf(stderr, "seed: %s\n", db.Error().c_str());
      return false;
    }
  }
  return true;
}

// ---- what the server looks like from outside ----

long ProcStatusKb(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

long CountDescriptors(int pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  long count = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// The metrics page, fetched over a plain HTTP/1.0 request on a blocking
// socket with two-second timeouts.
std::string FetchMetrics(uint16_t port) {
  if (port == 0) return {};
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string page;
  const char request[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)) {
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) page.append(buffer, size_t(n));
  }
  close(fd);
  return page;
}

long MetricValue(const std::string& page, const std::string& name) {
  size_t at = page.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::atol(page.c_str() + at + name.size() + 2);
}

void Sample(const Options& o, double elapsed, const long ops[kOpCount], long failed,
            std::vector<uint32_t> latencies, long skipped, bool burst, FILE* out) {
  const std::string page = FetchMetrics(o.metrics_port);
  fprintf(out, "%.0f,%ld,%ld,%ld,%ld,%ld,%ld,%ld,%ld", elapsed, ProcStatusKb(o.server_pid, "VmRSS:"),
          CountDescriptors(o.server_pid), ProcStatusKb(o.server_pid, "Threads:"),
          MetricValue(page, "kmap_connections"), MetricValue(page, "kmap_queue_length{queue=\"command\"}"),
          MetricValue(page, "kmap_queue_length{queue=\"send\"}"),
          MetricValue(page, "kmap_queue_length{queue=\"database\"}"),
          MetricValue(page, "kmap_replies_waiting"));
  for (int op = 0; op < kOpCount; ++op) fprintf(out, ",%ld", ops[op]);
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty()
               ? 0u
               : latencies[std::min(latencies.size() - 1, size_t(p * double(latencies.size())))];
  };
  fprintf(out, ",%ld,%u,%u,%u,%ld,%s\n", failed, pct(0.5), pct(0.99),
          latencies.empty() ? 0u : latencies.back(), skipped, burst ? "burst" : "steady");
  fflush(out);
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    fprintf(
        stderr,
        "usage: kmap_soak_load --port P --server-pid PID --list TILES [--metrics-port M] [--db H:P --user U "
        "--password W] [--map N] [--conns N] [--users N] [--seconds S] [--rate OPS] [--threads T] "
        "[--interval S] [--csv FILE]\n");
    return 2;
  }
  RaiseDescriptorLimit();
  InitMysqlLibrary();
  const std::vector<BenchTile> tiles = ReadTileList(o.list);
  if (tiles.empty()) return fprintf(stderr, "no tiles in %s\n", o.list.c_str()), 1;
  if (o.users > 0 && (o.base.db_host.empty() || !SeedAccounts(o))) return 1;
  FILE* out = o.csv.empty() ? stdout : fopen(o.csv.c_str(), "w");
  if (!out) return perror(o.csv.c_str()), 1;
  fprintf(out,
          "seconds,rss_kb,descriptors,threads,connections,command_queue,send_queue,database_queue,"
          "replies_waiting");
  for (const char* name : kOpNames) fprintf(out, ",%s", name);
  fprintf(out, ",failed,p50_us,p99_us,max_us,skipped_slots,phase\n");

  // Connections: user accounts spread evenly among the anonymous ones.
  std::vector<Conn> conns(size_t(o.conns));
  const uint32_t first_report = uint32_t(time(nullptr)) - 20000000;
  for (int i = 0; i < o.conns; ++i) {
    Conn& c = conns[size_t(i)];
    c.source = "127.0.0." + std::to_string(1 + i % kSourceAddresses);
    if (o.users > 0 && i % (o.conns / o.users) == 0 && i / (o.conns / o.users) < o.users)
      c.user_id = kFirstUserId + i / (o.conns / o.users);
    c.report_time = first_report;
  }

  Counters counters;
  SoakClient soak(o, tiles, counters);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  const auto start = Clock::now();
  const auto burst_from = start + std::chrono::seconds(o.base.seconds - o.burst_seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(uint32_t(t) * 7919u + 1);
      std::vector<Conn*> mine;
      for (size_t i = size_t(t); i < conns.size(); i += size_t(o.threads)) mine.push_back(&conns[i]);
      for (Conn* c : mine) {  // bring-up: every connection open before the steady load
        if (stop) return;
        soak.Open(*c);
        ++opened;
      }
      const auto period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(double(o.threads) / o.rate));
      auto next = Clock::now();
      for (size_t i = 0; !stop && Clock::now() < burst_from; i = (i + 1) % mine.size()) {
        soak.Visit(*mine[i], rng);
        next += period;
        // Slots that passed while this visit ran are skipped, not made up.
        const auto now = Clock::now();
        if (now > next + period) {
          const auto missed = (now - next) / period;
          counters.skipped += long(missed);
          next += missed * period;
        }
        std::this_thread::sleep_until(next);
      }
      while (!stop) soak.Wave(mine);
    });
  }

  long last[kOpCount] = {};
  long last_failed = 0, last_skipped = 0;
  const auto end = start + std::chrono::seconds(o.base.seconds);
  for (auto tick = start + std::chrono::seconds(o.interval); tick <= end;
       tick += std::chrono::seconds(o.interval)) {
    std::this_thread::sleep_until(tick);
    long ops[kOpCount];
    for (int op = 0; op < kOpCount; ++op) {
      long now = counters.done[op];
      ops[op] = now - last[op];
      last[op] = now;
    }
    long failed = counters.failed - last_failed;
    last_failed += failed;
    long skipped = counters.skipped - last_skipped;
    last_skipped += skipped;
    Sample(o, std::chrono::duration<double>(Clock::now() - start).count(), ops, failed,
           counters.TakeLatencies(), skipped, tick > burst_from, out);
    if (out != stdout && opened < o.conns)
      fprintf(stderr, "opening connections: %d of %d\n", opened.load(), o.conns);
  }
  stop = true;
  for (auto& t : threads) t.join();
  long total = 0;
  for (auto& d : counters.done) total += d;
  fprintf(stderr, "operations: %ld, failed: %ld, skipped slots: %ld\n", total, counters.failed.load(),
          counters.skipped.load());
  if (out != stdout) fclose(out);
  if (counters.failed > 0) {
    fprintf(stderr, "FAILED: %ld operations failed\n", counters.failed.load());
    return 1;
  }
  return 0;
}
