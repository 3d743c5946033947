// Objects written and read per second through the server by many clients,
// against what the database alone does for the same statements.
//
//   bench/db/run_object_bench.sh [SECONDS]     (starts MariaDB and the server)
//   kmap_object_bench --port P --db HOST:PORT --user U --password W [--clients 100] [--seconds 10] [--payload
//   2048]
//
// Each round of a client writes one new object of `payload` bytes into its
// user's root group (337) and reads it back (333). Baseline: the statements
// the server runs for one such round, sent straight to the same MariaDB over
// two connections (the server has two database threads).
#include <algorithm>
#include <atomic>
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
#include "crypto/random_id.h"
#include "db/mysql_connection.h"
#include "db/object_tables.h"
#include "db/sql_runner.h"
#include "foundation/alloc.h"
#include "protocol/command_codes.h"
#include "protocol/object_records.h"

namespace {

using Clock = std::chrono::steady_clock;
using ll = long long;

constexpr int kFirstId = 910000;
constexpr int kBaselineOwner = kFirstId - 1;

struct Options : bench::Options {
  int payload = 2048;
};

uint64_t MachineOf(int id) {
  return 0x2000000000ull + uint64_t(id);
}

bool Seed(const Options& o) {
  MysqlConnection db;
  if (!db.Connect(o.db_host, o.db_user, o.db_password, "kasrv")) {
    fprintf(stderr, "seed: %s\n", db.Error().c_str());
    return false;
  }
  CreateObjectTables(db);  // fails harmlessly where they exist
  SettingsTextCodec codec;
  std::string range = std::to_string(kBaselineOwner) + " and " + std::to_string(kFirstId + o.clients);
  db.Query("delete from user where id between " + range);
  db.Query("delete from user_obj_0 where userid between " + range);
  db.Query("delete from user_obj_group_0 where userid between " + range);
  for (int i = -1; i < o.clients; ++i) {
    int id = kFirstId + i;
    uint64_t machine = MachineOf(id);
    bool ok = db.Query(
                  "insert into user (id,groupid,name,passwd,tel,secflag,authflag,staflag,ctime,unitcnt,"
                  "loginlimit) values (" +
                  std::to_string(id) + ",0,'objbench" + std::to_string(id) + "','pw','',0,0,0,0,0,'" +
                  codec.Encode(&machine, 8) + "')") &&
              db.Query("insert into user_obj_group_0 values (" + std::to_string(id) +
                       ",1,0,0,0,0,0,0,0,1,0,'Root',0,0,'')");
    if (!ok) {
      fprintf(stderr, "seed: %s\n", db.Error().c_str());
      return false;
    }
  }
  return true;
}

// One round as the server runs it: parent check, id draw, insert; header
// row and payload read.
bool BaselineRound(MysqlConnection& db, const std::vector<uint8_t>& payload) {
  const ll owner = kBaselineOwner;
  int64_t id = NextRandomId() + kFirstObjectId;
  if (DoAndGetSqlRowNum64(db, SqlFormat("select 1 from user_obj_group_%lld where userid=%lld and uoid=%lld",
                                        kObjTableSuffix, owner, ll(kRootGroupId))) != 1)
    return false;
  DoAndGetSqlRowNum64(db, SqlFormat("select 1 from user_obj_%lld where userid=%lld and uoid=%lld",
                                    kObjTableSuffix, owner, ll(id)));
  if (SaveBlobOpt(
          db,
          SqlFormat("insert into user_obj_%lld(userid,uoid,uoparentid,delflag,type,mtime,name,md5,datalen,"
                    "cryptflag,data) values(%lld,%lld,%lld,0,%d,%u,'%s',%d,%d,%d,?)",
                    kObjTableSuffix, owner, ll(id), ll(kRootGroupId), 7, 1700000000u, "bench", 1,
                    int(payload.size()), 0),
          payload.data(), payload.size()) != 0)
    return false;
  int32_t length = 0;
  for (const SqlRow& row :
       SqlRows(db, SqlFormat("select uoparentid,type,mtime,name,datalen,cryptflag,md5 from "
                             "user_obj_%lld where userid=%lld and uoid=%lld",
                             kObjTableSuffix, owner, ll(id))))
    length = row.Int(4);
  uint8_t* data = nullptr;
  if (GetBlobData(db,
                  SqlFormat("select data from user_obj_%lld where userid=%lld and uoid=%lld", kObjTableSuffix,
                            owner, ll(id)),
                  &data, length) != 0)
    return false;
  KmFree(data);
  return true;
}

double Baseline(const Options& o) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<uint8_t> payload(size_t(o.payload), 0x5A);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      MysqlConnection db;
      if (!db.Connect(o.db_host, o.db_user, o.db_password, "kasrv")) return;
      while (!stop) (BaselineRound(db, payload) ? done : failed)++;
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  if (failed) fprintf(stderr, "baseline: %ld failed rounds\n", failed.load());
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

bool LogIn(KmClient& client, const Options& o, int id) {
  if (!client.Connect("127.0.0.1", o.port)) return false;
  LoginRequest request;
  request.name = "objbench" + std::to_string(id);
  request.machine_code = MachineOf(id);
  request.pc_flag = 1;
  request.user_id = id;
  request.password = "pw";
  request.prove_digest = false;
  std::vector<uint8_t> body = MakeLoginBody(request, client.Key());
  auto reply = client.Send(CMD_LOGIN, 0, body.data(), body.size()) ? client.ReceiveCmd(CMD_LOGIN_REPLY, 10000)
                                                                   : std::nullopt;
  return reply && reply->head.nParam == 1;
}

// One round through the server: 337 with a new object, then 333 for it.
bool ServerRound(KmClient& client, const std::vector<uint8_t>& request) {
  if (!client.Send(CMD_SET_OBJ_DATA, 1, request.data(), request.size())) return false;
  auto written = client.ReceiveCmd(CMD_SET_OBJ_DATA_REPLY, 10000);
  if (!written || written->body.size() != 8) return false;
  if (!client.Send(CMD_GET_OBJ_DATA, 1, written->body.data(), 8)) return false;
  auto read = client.ReceiveCmd(CMD_GET_OBJ_DATA_REPLY, 10000);
  return read && read->body.size() == request.size();
}

double ServerRounds(const Options& o, std::vector<double>* latencies_ms) {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::vector<double>> per_thread(size_t(o.clients));
  std::vector<std::thread> threads;
  tagObjHead head{};
  head.uoparentid = kRootGroupId;
  head.type = 7;
  head.mtime = 1700000000;
  head.md5 = 1;
  head.datalen = o.payload;
  CopyObjName(head.name, "bench");
  std::vector<uint8_t> request(sizeof head + size_t(o.payload), 0x5A);
  std::memcpy(request.data(), &head, sizeof head);
  for (int c = 0; c < o.clients; ++c) {
    threads.emplace_back([&, c] {
      KmClient client;
      bool logged_in = LogIn(client, o, kFirstId + c);
      ++ready;
      if (!logged_in) {
        ++failed;
        return;
      }
      while (ready < o.clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      while (!stop) {
        auto begin = Clock::now();
        if (!ServerRound(client, request)) {
          ++failed;
          return;
        }
        per_thread[size_t(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        ++done;
      }
    });
  }
  while (ready < o.clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  long before = done;
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  long counted = done - before;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  for (auto& v : per_thread) latencies_ms->insert(latencies_ms->end(), v.begin(), v.end());
  if (failed) fprintf(stderr, "server: %ld clients failed\n", failed.load());
  return counted / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  static_cast<bench::Options&>(o) =
      bench::ParseOptions(argc, argv, [&](const std::string& a, const std::string& v) {
        if (a == "--payload") o.payload = std::atoi(v.c_str());
      });
  InitMysqlLibrary();
  if (o.db_host.empty() || !Seed(o)) return 1;
  double baseline = Baseline(o);
  std::vector<double> latencies;
  double rounds = ServerRounds(o, &latencies);
  printf("baseline (statements of one write + read, 2 connections, %d-byte payload): %.0f objects/s\n",
         o.payload, baseline);
  printf("server (%d clients, 337 then 333): %.0f objects written and read /s  p50 %.2f ms  p99 %.2f ms\n",
         o.clients, rounds, bench::Percentile(latencies, 0.5), bench::Percentile(latencies, 0.99));
  printf("ratio: %.2f\n", baseline > 0 ? rounds / baseline : 0);
  return 0;
}
