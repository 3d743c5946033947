// Position reports stored per second through the server, against the same
// INSERT statements sent straight to the database.
//
//   bench/db/run_position_message_bench.sh   (starts MariaDB and the server)
//   kmap_position_bench --port P --db HOST:PORT --user U --password W [--clients 100] [--seconds 10]
//
// Baseline: the insert every stored report runs, over two connections (the
// server has two database threads), each row its own statement, half of
// the time before the server's run and half after it. Measured:
// clients logged in as their own users (store interval 1 s, no live
// forwarding), each sending a report two seconds after its last and
// waiting for 726 before the next.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "bench_users.h"
#include "client/messages.h"
#include "db/sql_runner.h"

namespace {

constexpr int kFirstId = 910000;
constexpr int kBaselineId = 919000;  // rows of the baseline, never a client's

std::string InsertOf(int64_t id, uint32_t time) {
  char sql[256];
  snprintf(sql, sizeof sql,
           "insert into user_sta(id,lltime,lng,lat,alt,isgcj02,diff) values(%lld,%u,%lf,%lf,%d,%d,%d)",
           static_cast<long long>(id), time, 114.123456, 30.654321, 42, 1, 0);
  return sql;
}

double Baseline(const bench::Options& o, int seconds_to_run, uint32_t first_time, long* rows) {
  std::atomic<long> done{0};
  double seconds = bench::RunFor(o.connections, seconds_to_run, [&](int t, const std::atomic<bool>& stop) {
    MysqlConnection db;
    if (!bench::Connect(o, db)) return bench::Fail("baseline: no database connection");
    for (uint32_t time = first_time; !stop; time += 2)
      if (db.Query(InsertOf(kBaselineId + t, time)))
        ++done;
      else
        return bench::Fail("baseline: an insert failed");
  });
  *rows = done;
  return double(done) / seconds;
}

double ServerReports(const bench::Options& o, uint32_t first_time, long* stored, double* seconds_out) {
  std::atomic<long> done{0}, failed{0};
  double seconds = bench::RunFor(o.clients, o.seconds, [&](int c, const std::atomic<bool>& stop) {
    std::unique_ptr<KmClient> client = bench::LogInClient(o, kFirstId + c);
    if (!client) {
      ++failed;
      return bench::Fail("a client could not log in");
    }
    for (uint32_t time = first_time; !stop; time += 2) {
      std::vector<uint8_t> report = MakePositionReport(30.654321, 114.123456, 42, 0, time, true);
      if (!client->Send(CMD_COMP_SEND_STA, 0, report.data(), report.size()) ||
          !client->ReceiveCmd(CMD_COMP_SEND_STA_REPLY, 10000)) {
        ++failed;
        return bench::Fail("a report got no 726");
      }
      ++done;
    }
  });
  if (failed) fprintf(stderr, "failed clients: %ld\n", failed.load());
  *stored = done;
  *seconds_out = seconds;
  return double(done) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options o = bench::ParseOptions(argc, argv);
  MysqlConnection db;
  if (o.db_host.empty() || !bench::Connect(o, db)) return 1;
  if (!bench::SeedUsers(db, kFirstId, o.clients, "9,1,3650,0,0,0,0,0,0")) return 1;
  const std::string all =
      " where id between " + std::to_string(kFirstId) + " and " + std::to_string(kBaselineId + 9);
  db.Query("delete from user_sta" + all);
  const uint32_t first_time = uint32_t(time(nullptr)) - 10000000;

  // The baseline runs half before and half after the server, so that a
  // change of load on the machine weighs on both alike.
  long baseline_rows = 0, stored = 0;
  const int half = std::max(1, o.seconds / 2);
  const double before = Baseline(o, half, first_time, &baseline_rows);
  double server_seconds = 0;
  const double reports = ServerReports(o, first_time, &stored, &server_seconds);
  const double after = Baseline(o, half, first_time + 4 * uint32_t(baseline_rows) + 2, &baseline_rows);
  const double baseline = (before + after) / 2;
  const int64_t rows =
      DoAndGetSqlRowNum64(db, "select count(*) from user_sta where id between " + std::to_string(kFirstId) +
                                  " and " + std::to_string(kFirstId + o.clients - 1));
  db.Query("delete from user_sta" + all);
  // The ratio counts rows the database holds, not replies: an answered
  // report that was not stored would otherwise count.
  if (rows != stored) bench::Fail("stored rows differ from answered reports");
  const double stored_per_s = server_seconds > 0 ? double(rows) / server_seconds : 0;

  printf("baseline (the same insert, %d connections): %.0f rows/s (%.0f before, %.0f after)\n", o.connections,
         baseline, before, after);
  printf(
      "server (%d clients, 725 -> stored -> 726): %.0f rows stored/s, %.0f reports answered/s (%ld answered, "
      "%lld rows stored)\n",
      o.clients, stored_per_s, reports, stored, static_cast<long long>(rows));
  if (bench::FailedRun()) return 1;
  printf("ratio: %.2f (stored rows; %d clients, %d s, baseline %d connections half before and half after)\n",
         baseline > 0 ? stored_per_s / baseline : 0, o.clients, o.seconds, o.connections);
  return 0;
}
