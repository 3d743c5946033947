// User logins per second through the server, against what the database
// alone does for the same logins.
//
//   bench/db/run_login_bench.sh            (starts MariaDB and the server)
//   kmap_login_bench --port P --db HOST:PORT --user U --password W [--clients 100] [--seconds 10]
//
// Baseline: the statements of one login verification run directly over two
// connections (the server has two database threads). Second baseline: the
// same, plus the presence notices one login makes the server send (command
// 732 to every other logged-in user, at login and again at logout: each a
// 32-byte body digested and enciphered with the target's key). Measured:
// clients that each connect, log in as their own user and close, as fast as
// answered.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_users.h"
#include "client/km_client.h"
#include "client/login.h"
#include "config/settings_codec.h"
#include "db/mysql_connection.h"
#include "db/sql_runner.h"
#include "net/packet_codec.h"
#include "protocol/command_codes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFirstId = 900000;

// Every failure of the run: with any, no ratio is printed and the exit
// status is 1.
std::atomic<long> failures{0};
void Fail(const char* what) {
  if (failures++ < 5) fprintf(stderr, "failure: %s\n", what);
}

using bench::Options;

uint64_t MachineOf(int id) {
  return 0x1000000000ull + uint64_t(id);
}

bool Seed(const Options& o) {
  MysqlConnection db;
  if (!db.Connect(o.db_host, o.db_user, o.db_password, "kasrv")) {
    fprintf(stderr, "seed: %s\n", db.Error().c_str());
    return false;
  }
  SettingsTextCodec codec;
  db.Query("delete from user where id >= " + std::to_string(kFirstId) + " and id < " +
           std::to_string(kFirstId + o.clients));
  for (int i = 0; i < o.clients; ++i) {
    int id = kFirstId + i;
    uint64_t machine = MachineOf(id);
    std::string devices = codec.Encode(&machine, 8);
    if (!db.Query(
            "insert into user (id,groupid,name,passwd,tel,secflag,authflag,staflag,ctime,unitcnt,loginlimit) "
            "values (" +
            std::to_string(id) + ",0,'bench" + std::to_string(id) + "','pw','',0,0,0,0,0,'" + devices +
            "')")) {
      fprintf(stderr, "seed: %s\n", db.Error().c_str());
      return false;
    }
  }
  return true;
}

// The notices one login causes: to every other client, at login and logout.
void BuildPresenceNotices(const Options& o, const PacketCipher& cipher) {
  uint8_t body[32] = {};
  for (int i = 0; i < 2 * (o.clients - 1); ++i) {
    body[0] = uint8_t(i);
    FreePacket(
        BuildPacket(&cipher, kFlagEnciphered | kFlagCompressed, 0, CMD_PRESENCE, 0, body, sizeof body, 0));
  }
}

// The statements one successful login runs (and, with `presence`, the
// notices it sends).
double Baseline(const Options& o, bool presence, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      MysqlConnection db;
      if (!db.Connect(o.db_host, o.db_user, o.db_password, "kasrv"))
        return Fail("baseline: no database connection");
      const uint8_t key[kIdeaKeySize] = {uint8_t(t), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
      const PacketCipher cipher(key);
      for (int i = t; !stop; i += 2) {
        std::string id = std::to_string(kFirstId + i % o.clients);
        const std::string statements[] = {
            "select name,passwd,id,groupid,tel,authflag,staflag,loginlimit from user where name='bench" + id +
                "'",
            "select llgetday,llgetinterval,llshowflag,llshowtrack,llsaveday from user_sta_set where id=" + id,
            "select max(lltime) from user_sta where id=" + id,
            "select detail from user_detail where id=" + id};
        for (const std::string& sql : statements)
          for (const SqlRow& row : SqlRows(db, sql)) (void)row;
        if (presence) BuildPresenceNotices(o, cipher);
        ++done;
      }
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

double ServerLogins(const Options& o, std::vector<double>* latencies_ms) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0}, connect_failed{0};
  std::vector<std::vector<double>> per_thread(size_t(o.clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < o.clients; ++c) {
    threads.emplace_back([&, c] {
      int id = kFirstId + c;
      std::string name = "bench" + std::to_string(id);
      while (!stop) {
        auto begin = Clock::now();
        KmClient client;
        if (!client.Connect("127.0.0.1", o.port)) {
          if (connect_failed++ < 5)
            fprintf(stderr, "connect failed: status %d, errno %d (%s)\n", int(client.LastStatus()), errno,
                    strerror(errno));
          continue;
        }
        LoginRequest request;
        request.name = name;
        request.machine_code = MachineOf(id);
        request.pc_flag = 1;
        request.user_id = id;
        request.password = "pw";
        request.prove_digest = false;  // the stored password text is used as it stands
        std::vector<uint8_t> body = MakeLoginBody(request, client.Key());
        auto reply = client.Send(CMD_LOGIN, 0, body.data(), body.size())
                         ? client.ReceiveCmd(CMD_LOGIN_REPLY, 10000)
                         : std::nullopt;
        if (!reply || reply->head.nParam != 1 || !client.ReceiveCmd(CMD_SERVER_STATE, 10000)) {
          ++failed;
          continue;
        }
        per_thread[size_t(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        ++done;
        // Presence notices of other logins may wait unread; closing over
        // unread bytes sends a reset, which frees this local port at once,
        // and a new connection from it may then meet the server's old one.
        uint8_t drain[4096];
        while (recv(client.Fd(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
      }
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  for (auto& v : per_thread) latencies_ms->insert(latencies_ms->end(), v.begin(), v.end());
  if (failed || connect_failed) {
    fprintf(stderr, "failed: %ld connects, %ld logins without their replies\n", connect_failed.load(),
            failed.load());
    Fail("logins failed");
  }
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = bench::ParseOptions(argc, argv);
  if (o.db_host.empty() || !Seed(o)) return 1;
  // Each baseline runs half before and half after the server, so that a
  // change of load on the machine weighs on both alike.
  const int half = std::max(1, o.seconds / 2);
  const double plain_before = Baseline(o, false, half), presence_before = Baseline(o, true, half);
  std::vector<double> latencies;
  double logins = ServerLogins(o, &latencies);
  const double plain_after = Baseline(o, false, half), presence_after = Baseline(o, true, half);
  const double baseline = (plain_before + plain_after) / 2,
               with_presence = (presence_before + presence_after) / 2;
  printf("baseline (login statements, 2 connections): %.0f /s (%.0f before, %.0f after)\n", baseline,
         plain_before, plain_after);
  printf(
      "baseline with presence notices (statements + %d notices built, 2 threads): %.0f /s (%.0f before, %.0f "
      "after)\n",
      2 * (o.clients - 1), with_presence, presence_before, presence_after);
  printf("server logins (%d clients, connect + 701 + 702/714): %.0f /s  p50 %.2f ms  p99 %.2f ms\n",
         o.clients, logins, Percentile(latencies, 0.5), Percentile(latencies, 0.99));
  if (latencies.empty()) Fail("no login succeeded");
  if (failures) {
    fprintf(stderr, "FAILED: %ld failures; no ratio printed\n", failures.load());
    return 1;
  }
  printf("ratio: %.2f (%d clients, %d s, baseline 2 connections half before and half after)\n",
         baseline > 0 ? logins / baseline : 0, o.clients, o.seconds);
  printf("ratio to the baseline with presence notices: %.2f\n",
         with_presence > 0 ? logins / with_presence : 0);
  return 0;
}
