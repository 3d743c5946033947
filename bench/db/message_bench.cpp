// Friend messages delivered per second between logged-in users, against the
// same statements sent straight to the database.
//
//   bench/db/run_position_message_bench.sh   (starts MariaDB and the server)
//   kmap_message_bench --port P --db HOST:PORT --user U --password W [--clients 100] [--seconds 10]
//
// Baseline: the msgnew insert every message without an extension runs, over
// two connections (the server has two database threads), half of the time
// before the server's run and half after it. Measured: clients
// logged in as their own users; client i sends a short text to client i + 1
// and waits for its 32 before the next, while it takes in the 24s the
// others push to it. Delivered counts the 24s received.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "bench_users.h"
#include "client/messages.h"
#include "db/sql_runner.h"

namespace {

constexpr int kFirstId = 920000;
constexpr int kBaselineSender = 929000;
constexpr const char* kText = "on my way, see you at the north gate in ten minutes";

double Baseline(const bench::Options& o, int seconds_to_run, long* rows) {
  std::atomic<long> done{0};
  double seconds = bench::RunFor(o.connections, seconds_to_run, [&](int t, const std::atomic<bool>& stop) {
    MysqlConnection db;
    if (!bench::Connect(o, db)) return bench::Fail("baseline: no database connection");
    const std::string text = db.Escape(kText);
    while (!stop) {
      char head[512];
      snprintf(head, sizeof head,
               "insert into "
               "msgnew(ownerid,senderid,type,time,msg,exttype,extsize,extzip,extorgsize,msgver,readflag) "
               "values(%lld,%lld,%d,%u,'",
               static_cast<long long>(kBaselineSender + 1), static_cast<long long>(kBaselineSender + t), 6,
               uint32_t(time(nullptr)));
      if (db.Query(std::string(head) + text + "',0,0,0,0,300,0)"))
        ++done;
      else
        return bench::Fail("baseline: an insert failed");
    }
  });
  *rows = done;
  return double(done) / seconds;
}

double ServerMessages(const bench::Options& o, long* sent_out, long* delivered_out) {
  std::atomic<long> sent{0}, delivered{0}, failed{0};
  std::atomic<int> ready{0};
  double seconds = bench::RunFor(o.clients, o.seconds, [&](int c, const std::atomic<bool>& stop) {
    std::unique_ptr<KmClient> client = bench::LogInClient(o, kFirstId + c);
    ++ready;
    if (!client) {
      ++failed;
      return bench::Fail("a client could not log in");
    }
    while (ready < o.clients && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    FndMsgRequest request;
    request.recipient = kFirstId + (c + 1) % o.clients;
    request.text = kText;
    for (int64_t key = 1; !stop; ++key) {
      request.client_key = key;
      std::vector<uint8_t> body = MakeSendFndMsg(request);
      if (!client->Send(CMD_SEND_FND_MSG, 0, body.data(), body.size())) {
        ++failed;
        return bench::Fail("a message could not be sent");
      }
      for (;;) {
        auto packet = client->Receive(10000);
        if (!packet) {
          ++failed;
          return bench::Fail("a message got no 32");
        }
        if (packet->head.nCmd == CMD_SRV_MSG) ++delivered;
        if (packet->head.nCmd == CMD_SEND_FND_MSG_REPLY) break;
      }
      ++sent;
    }
  });
  if (failed) fprintf(stderr, "failed clients: %ld\n", failed.load());
  *sent_out = sent;
  *delivered_out = delivered;
  return double(delivered) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options o = bench::ParseOptions(argc, argv);
  MysqlConnection db;
  if (o.db_host.empty() || !bench::Connect(o, db)) return 1;
  if (!bench::SeedUsers(db, kFirstId, o.clients, "")) return 1;
  const std::string mine =
      " where senderid between " + std::to_string(kFirstId) + " and " + std::to_string(kBaselineSender + 9);
  db.Query("delete from msgnew" + mine);

  // The baseline runs half before and half after the server, so that a
  // change of load on the machine weighs on both alike.
  long rows = 0, sent = 0, delivered = 0;
  const int half = std::max(1, o.seconds / 2);
  const double before = Baseline(o, half, &rows);
  const double messages = ServerMessages(o, &sent, &delivered);
  const double after = Baseline(o, half, &rows);
  const double baseline = (before + after) / 2;
  db.Query("delete from msgnew" + mine);

  printf("baseline (the same msgnew insert, %d connections): %.0f rows/s (%.0f before, %.0f after)\n",
         o.connections, baseline, before, after);
  printf("server (%d clients, 31 -> stored -> 24 pushed + 32): %.0f delivered/s (%ld sent, %ld delivered)\n",
         o.clients, messages, sent, delivered);
  if (bench::FailedRun()) return 1;
  printf("ratio: %.2f (delivered; %d clients, %d s, baseline %d connections half before and half after)\n",
         baseline > 0 ? messages / baseline : 0, o.clients, o.seconds, o.connections);
  return 0;
}
