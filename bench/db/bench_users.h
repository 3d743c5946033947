// What the position, message and object benchmarks share: options, accounts
// made for them, logged-in clients, a timed run of threads and percentiles.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/km_client.h"
#include "client/login.h"
#include "config/settings_codec.h"
#include "db/mysql_connection.h"
#include "protocol/command_codes.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// Every failure of a run, counted: a bench with any failure prints no ratio
// and exits with status 1, since a figure over failed work means nothing.
inline std::atomic<long>& Failures() {
  static std::atomic<long> failures{0};
  return failures;
}
inline void Fail(const char* what) {
  if (Failures()++ < 5) fprintf(stderr, "failure: %s\n", what);
}
// At the end of main: 1 (and a line on stderr) when anything failed.
inline int FailedRun() {
  if (Failures() == 0) return 0;
  fprintf(stderr, "FAILED: %ld failures; no ratio printed\n", Failures().load());
  return 1;
}

struct Options {
  uint16_t port = 1616;
  std::string db_host, db_user, db_password;
  int clients = 100;
  int seconds = 10;
  int connections = 2;  // the server's database threads
};

// `extra` (may be empty) is offered the options this reader does not know.
inline Options ParseOptions(int argc, char** argv,
                            const std::function<void(const std::string&, const std::string&)>& extra = {}) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--port")
      o.port = uint16_t(std::atoi(v.c_str()));
    else if (a == "--db")
      o.db_host = v;
    else if (a == "--user")
      o.db_user = v;
    else if (a == "--password")
      o.db_password = v;
    else if (a == "--clients")
      o.clients = std::atoi(v.c_str());
    else if (a == "--seconds")
      o.seconds = std::atoi(v.c_str());
    else if (extra)
      extra(a, v);
  }
  return o;
}

// The value below which a share `p` (0 to 1) of the samples lie.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

inline uint64_t MachineOf(int id) {
  return 0x2000000000ull + uint64_t(id);
}
inline std::string NameOf(int id) {
  return "bench" + std::to_string(id);
}

inline bool Connect(const Options& o, MysqlConnection& db) {
  if (db.Connect(o.db_host, o.db_user, o.db_password, "kasrv")) return true;
  fprintf(stderr, "database: %s\n", db.Error().c_str());
  return false;
}

// Accounts first_id .. first_id + count - 1, password "pw", each allowed
// from its own PC, with `settings_values` as their user_sta_set row (none
// when empty).
inline bool SeedUsers(MysqlConnection& db, int first_id, int count, const std::string& settings_values) {
  SettingsTextCodec codec;
  const std::string range =
      " between " + std::to_string(first_id) + " and " + std::to_string(first_id + count - 1);
  db.Query("delete from user where id" + range);
  db.Query("delete from user_sta_set where id" + range);
  for (int id = first_id; id < first_id + count; ++id) {
    uint64_t machine = MachineOf(id);
    std::string sid = std::to_string(id);
    if (!db.Query(
            "insert into user (id,groupid,name,passwd,tel,secflag,authflag,staflag,ctime,unitcnt,loginlimit) "
            "values (" +
            sid + ",0,'" + NameOf(id) + "','pw','',0,0,0,0,0,'" + codec.Encode(&machine, 8) + "')") ||
        (!settings_values.empty() &&
         !db.Query("insert into user_sta_set values (" + sid + "," + settings_values + ")"))) {
      fprintf(stderr, "seed: %s\n", db.Error().c_str());
      return false;
    }
  }
  return true;
}

// A client of version 300 logged in as account `id`; null on failure.
inline std::unique_ptr<KmClient> LogInClient(const Options& o, int id) {
  auto client = std::make_unique<KmClient>();
  if (!client->Connect("127.0.0.1", o.port)) return nullptr;
  LoginRequest request;
  request.name = NameOf(id);
  request.password = "pw";
  request.prove_digest = false;
  request.machine_code = MachineOf(id);
  request.pc_flag = 1;
  request.desc1 = 300;
  request.user_id = id;
  std::vector<uint8_t> body = MakeLoginBody(request, client->Key());
  if (!client->Send(CMD_LOGIN, 0, body.data(), body.size())) return nullptr;
  auto reply = client->ReceiveCmd(CMD_LOGIN_REPLY, 10000);
  if (!reply || reply->head.nParam != 1 || !client->ReceiveCmd(CMD_SERVER_STATE, 10000)) return nullptr;
  return client;
}

// Runs `work(thread index, stop flag)` on `threads` threads for `seconds`
// and returns the elapsed seconds.
inline double RunFor(int threads, int seconds,
                     const std::function<void(int, const std::atomic<bool>&)>& work) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { work(t, stop); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace bench
