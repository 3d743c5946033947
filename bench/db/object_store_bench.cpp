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
//
// One tree: an owner and five friends with write rights place objects into
// the same group of the owner's tree, the way clients do (entry merged into
// the group's list, 335/403 mode 4; the object, 337/399; the sums, 339).
// Every such write takes the owner's tree lock, so this shows what the lock
// costs: objects placed per second by one writer alone, then by all six at
// once.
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

constexpr int kTreeWriters = 6;  // the owner and five friends
constexpr int64_t kTreeGroup = 5000;
// The owner of the shared tree and its friends come after the clients.
int TreeUser(const Options& o, int k) {
  return kFirstId + o.clients + 1 + k;
}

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
  std::string range = std::to_string(kBaselineOwner) + " and " + std::to_string(TreeUser(o, kTreeWriters));
  db.Query("delete from user where id between " + range);
  db.Query("delete from user_obj_0 where userid between " + range);
  db.Query("delete from user_obj_group_0 where userid between " + range);
  db.Query("delete from user_objgrp_share where userid between " + range);
  for (int i = -1; i < o.clients + 1 + kTreeWriters; ++i) {
    if (i == o.clients) continue;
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
  // The shared tree: root and group G with their folder objects (empty
  // payloads), G granted to the five friends with every right.
  const std::string owner = std::to_string(TreeUser(o, 0)), g = std::to_string(kTreeGroup);
  bool ok = db.Query("insert into user_obj_group_0 values (" + owner + "," + g +
                     ",1,0,0,0,0,0,0,1,0,'G',0,0,'')") &&
            db.Query("insert into user_obj_0 values (" + owner + ",1,0,0,0,30,1,'Root',0,0,'')") &&
            db.Query("insert into user_obj_0 values (" + owner + "," + g + ",1,0,0,30,1,'G',0,0,'')");
  for (int k = 1; ok && k < kTreeWriters; ++k)
    ok = db.Query("insert into user_objgrp_share values (" + owner + "," + g + "," +
                  std::to_string(TreeUser(o, k)) + ",15)");
  if (!ok) fprintf(stderr, "seed: %s\n", db.Error().c_str());
  return ok;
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

double Baseline(const Options& o, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<uint8_t> payload(size_t(o.payload), 0x5A);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      MysqlConnection db;
      if (!db.Connect(o.db_host, o.db_user, o.db_password, "kasrv"))
        return bench::Fail("baseline: no database connection");
      while (!stop) (BaselineRound(db, payload) ? done : failed)++;
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  if (failed)
    fprintf(stderr, "baseline: %ld failed rounds\n", failed.load()), bench::Fail("baseline rounds failed");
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
  if (failed)
    fprintf(stderr, "server: %ld clients failed\n", failed.load()), bench::Fail("server rounds failed");
  return counted / elapsed;
}

template <typename T>
void Put(std::vector<uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

// Sends a request and waits for the time answer sent behind it; the answer
// to `cmd` (cmd + 1), if one came, with the code `want_param` when given.
bool Fenced(KmClient& client, uint16_t cmd, int32_t param, const std::vector<uint8_t>& body,
            bool reply_wanted) {
  if (!client.Send(cmd, param, body.data(), body.size()) || !client.Send(CMD_GET_TIME, 0)) return false;
  bool replied = false;
  while (auto packet = client.Receive(10000)) {
    if (packet->head.nCmd == CMD_GET_TIME_REPLY) return replied == reply_wanted;
    if (packet->head.nCmd == cmd + 1) replied = true;
  }
  return false;
}

// One object placed into G by writer `k` (0: the owner) as a client does it.
bool PlaceInTree(KmClient& client, int64_t owner, bool is_owner, int64_t id,
                 const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> prefix;
  if (!is_owner) {
    Put(prefix, owner);
    Put(prefix, int64_t(0));
  }
  std::vector<uint8_t> merge = prefix;
  tagObjGroup g{};
  g.uoid = kTreeGroup;
  g.mtime = 1700000000;
  Put(merge, g);
  Put(merge, tagGroupItem{id, 0, 1, 7, {}});
  std::vector<uint8_t> object = prefix;
  tagObjHead h{};
  h.uoid = id;
  h.uoparentid = kTreeGroup;
  h.type = 7;
  h.mtime = 1700000000;
  h.md5 = 1;
  h.datalen = int32_t(payload.size());
  CopyObjName(h.name, "tree");
  Put(object, h);
  object.insert(object.end(), payload.begin(), payload.end());
  std::vector<uint8_t> sums;
  Put(sums, id);
  Put(sums, owner);
  return Fenced(client, is_owner ? CMD_SET_OBJ_GROUP_DATA : CMD_SET_OBJ_SHARE_GROUP, 4, merge, true) &&
         Fenced(client, is_owner ? CMD_SET_OBJ_DATA : CMD_SET_OBJ_SHARE_DATA, 1, object, true) &&
         Fenced(client, CMD_UPDATE_OBJ_GROUP_SUM, 0, sums, false);
}

// Objects placed per second into one tree by `writers` of the six at once.
// Each run starts from an empty G, so both runs merge into lists of the
// same lengths.
double TreeRounds(const Options& o, int writers, int64_t* next_id) {
  {
    MysqlConnection db;
    if (!bench::Connect(o, db)) return 0;
    const std::string owner = std::to_string(TreeUser(o, 0)), g = std::to_string(kTreeGroup);
    db.Query("delete from user_obj_0 where userid=" + owner + " and uoparentid=" + g);
    db.Query("update user_obj_group_0 set datalen=0,data='',md5=0 where userid=" + owner + " and uoid=" + g);
  }
  std::vector<std::unique_ptr<KmClient>> clients;
  for (int k = 0; k < writers; ++k) {
    auto client = std::make_unique<KmClient>();
    if (!LogIn(*client, o, TreeUser(o, k))) {
      fprintf(stderr, "tree: writer %d could not log in\n", k);
      bench::Fail("a tree writer could not log in");
      return 0;
    }
    clients.push_back(std::move(client));
  }
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<uint8_t> payload(size_t(o.payload), 0x3C);
  const int64_t owner = TreeUser(o, 0);
  const int64_t first = *next_id;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int k = 0; k < writers; ++k)
    threads.emplace_back([&, k] {
      for (int64_t n = 0; !stop; ++n)
        (PlaceInTree(*clients[size_t(k)], owner, k == 0, first + int64_t(k) * 1000000 + n, payload)
             ? done
             : failed)++;
    });
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  long counted = done;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  *next_id += int64_t(writers) * 1000000;
  if (failed)
    fprintf(stderr, "tree: %ld placements not acknowledged\n", failed.load()),
        bench::Fail("tree placements failed");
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
  // The baseline runs half before and half after the server, so that a
  // change of load on the machine weighs on both alike.
  const int half = std::max(1, o.seconds / 2);
  const double before = Baseline(o, half);
  std::vector<double> latencies;
  double rounds = ServerRounds(o, &latencies);
  const double after = Baseline(o, half);
  const double baseline = (before + after) / 2;
  int64_t next_id = 100000;
  double one = TreeRounds(o, 1, &next_id);
  double six = TreeRounds(o, kTreeWriters, &next_id);
  printf(
      "baseline (statements of one write + read, 2 connections, %d-byte payload): %.0f objects/s (%.0f "
      "before, "
      "%.0f after)\n",
      o.payload, baseline, before, after);
  printf("server (%d clients, 337 then 333): %.0f objects written and read /s  p50 %.2f ms  p99 %.2f ms\n",
         o.clients, rounds, bench::Percentile(latencies, 0.5), bench::Percentile(latencies, 0.99));
  printf(
      "one tree (merge 335/403, object 337/399, sums 339, %d-byte payload): 1 writer %.0f objects/s, "
      "%d writers %.0f objects/s\n",
      o.payload, one, kTreeWriters, six);
  if (bench::FailedRun()) return 1;
  printf(
      "ratio: %.2f (%d clients, %d s, %d-byte payload, baseline 2 connections half before and half after)\n",
      baseline > 0 ? rounds / baseline : 0, o.clients, o.seconds, o.payload);
  return 0;
}
