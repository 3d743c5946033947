// A Galera node killed under a write load loses no acknowledged write:
// every object write a server node acknowledged before or after the kill is
// read back from each surviving Galera node.
//
// The load goes through HAProxy's front, as clients' does: three writers,
// spread over the server nodes by leastconn, each node reading the PROXY
// protocol header HAProxy opens every connection with.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "client/km_client.h"
#include "cluster_run.h"
#include "db/mysql_connection.h"
#include "db/sql_runner.h"
#include "db_server_helpers.h"
#include "object_wire_helpers.h"
#include "protocol/command_codes.h"

namespace {

constexpr uint64_t kPc = 0x1;
constexpr int64_t kFirstUser = 3100000;
constexpr uint8_t kMarkType = 7;

int BasePort() {
  const char* text = getenv("KMAP_CLUSTER_BASE_PORT");
  return text && *text ? std::atoi(text) : 14040;
}

// One user's session on one server node, writing objects below its root
// and keeping the ids whose write the node acknowledged.
class Writer {
 public:
  Writer(uint16_t port, int64_t user) : port_(port), user_(user) {}

  bool LogIn() { return LogInUserWhenDatabaseIsUp(client_, port_, Name(), user_, kPc); }
  std::string Name() const { return "galera" + std::to_string(user_); }

  // 337: an object write; acknowledged when the reply carries its id.
  bool Put(int64_t id, int64_t parent, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body;
    Append(body, Head(id, parent, kMarkType, "w" + std::to_string(id), data));
    body.insert(body.end(), data.begin(), data.end());
    if (!client_.Send(CMD_SET_OBJ_DATA, 1, body.data(), body.size())) {
      lost = true;
      return false;
    }
    while (auto packet = client_.Receive(10000))
      if (packet->head.nCmd == CMD_SET_OBJ_DATA + 1) return At<int64_t>(packet->body, 0) == id;
    return false;
  }
  // The root folder object and its group record, which every write of
  // the load goes below.
  bool MakeRoot() {
    if (!Put(kRootGroupId, 0, Folder("Root"))) return false;
    tagObjGroup record{};
    record.uoid = kRootGroupId;
    record.mtime = 1700000000;
    return client_.Send(CMD_SET_OBJ_GROUP_DATA, 0, &record, sizeof record) &&
           client_.ReceiveCmd(CMD_SET_OBJ_GROUP_DATA + 1, 10000).has_value();
  }
  bool MakeTables() {
    return client_.Send(CMD_GET_SRV_OBJ_LIMIT, 0) &&
           client_.ReceiveCmd(CMD_GET_SRV_OBJ_LIMIT + 1).has_value();
  }

  // Writes until `stop`; each acknowledged id goes to `before` while
  // `killed` is false, else to `after`.
  void Load(const std::atomic<bool>& stop, const std::atomic<bool>& killed) {
    for (int64_t id = 100; !stop && !lost; ++id) {
      const bool was_killed = killed;
      if (Put(id, kRootGroupId, {uint8_t(id), uint8_t(id >> 8), 1, 2})) {
        (was_killed ? after : before).push_back(id);
        if (was_killed) ++after_count;
      } else
        ++unacknowledged;
    }
  }

  std::vector<int64_t> before, after;  // read once the load has stopped
  std::atomic<size_t> after_count{0};  // after.size(), readable during the load
  int unacknowledged = 0;
  bool lost = false;  // the session's connection is gone

 private:
  KmClient client_;
  uint16_t port_;
  int64_t user_;
};

std::set<int64_t> StoredIds(MysqlConnection& db, int64_t user) {
  std::set<int64_t> ids;
  SqlRows rows(db, "select uoid from user_obj_0 where userid=" + std::to_string(user));
  if (rows)
    for (const SqlRow& row : rows) ids.insert(row.Int64(0));
  return ids;
}

TEST(GaleraNodeLoss, NoAcknowledgedWriteIsLostWhenAGaleraNodeIsKilled) {
  ClusterRun run;
  ASSERT_TRUE(run.Start(BasePort())) << run.Output();
  const std::string db_user = run.Part("db-user");
  const std::string db_password = FirstLine(run.Part("db-password-file"));
  auto galera_host = [&](int n) {
    return "127.0.0.1:" + std::to_string(run.Port("galera " + std::to_string(n)));
  };

  MysqlConnection first;
  ASSERT_TRUE(first.Connect(galera_host(1), db_user, db_password, "kasrv")) << first.Error();
  std::vector<std::unique_ptr<Writer>> writers;
  for (int n = 1; n <= 3; ++n) {
    writers.push_back(std::make_unique<Writer>(run.Port("front"), kFirstUser + n));
    ASSERT_TRUE(AddUserAccount(first, kFirstUser + n, writers.back()->Name(), kPc)) << first.Error();
  }
  for (auto& writer : writers) {
    ASSERT_TRUE(writer->LogIn()) << "no login";
    ASSERT_TRUE(writer->MakeTables());
    ASSERT_TRUE(writer->MakeRoot());
  }

  std::atomic<bool> stop{false}, killed{false};
  std::vector<std::thread> load;
  for (auto& writer : writers) load.emplace_back([&, w = writer.get()] { w->Load(stop, killed); });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // Galera node 3 (the database of server node 3) dies without a word.
  const pid_t victim = std::atoi(FirstLine(run.folder() + "/cluster/galera3/mysqld.pid").c_str());
  ASSERT_GT(victim, 0);
  killed = true;
  ASSERT_EQ(kill(victim, SIGKILL), 0);
  // The survivors hold their writes until they have given up on the dead
  // node (several seconds); the load runs until they acknowledge again.
  auto acknowledged_after = [&] { return writers[0]->after_count + writers[1]->after_count; };
  const auto killed_at = std::chrono::steady_clock::now();
  double paused_s = -1;  // until the survivors acknowledged their first write
  for (int waited = 0; waited < 300 && acknowledged_after() < 200; ++waited) {
    if (paused_s < 0 && acknowledged_after() > 0)
      paused_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  for (std::thread& thread : load) thread.join();

  size_t before = 0, after = 0;
  for (auto& writer : writers) {
    before += writer->before.size();
    after += writer->after.size();
  }
  std::printf(
      "acknowledged writes: %zu before the kill, %zu after it (%zu on nodes 1 and 2, the first %.1f s after "
      "the "
      "kill), %d not acknowledged\n",
      before, after, writers[0]->after.size() + writers[1]->after.size(), paused_s,
      writers[0]->unacknowledged + writers[1]->unacknowledged + writers[2]->unacknowledged);
  EXPECT_GT(before, 0u);
  EXPECT_GT(writers[0]->after.size() + writers[1]->after.size(), 0u)
      << "the nodes on surviving Galera nodes stopped acknowledging writes";

  for (int n : {1, 2}) {
    MysqlConnection survivor;
    ASSERT_TRUE(survivor.Connect(galera_host(n), db_user, db_password, "kasrv")) << survivor.Error();
    for (auto& writer : writers) {
      const int64_t user = kFirstUser + (&writer - &writers[0]) + 1;
      const std::set<int64_t> stored = StoredIds(survivor, user);
      for (const auto* acknowledged : {&writer->before, &writer->after})
        for (int64_t id : *acknowledged)
          EXPECT_TRUE(stored.count(id))
              << "write " << id << " of user " << user << " is missing on galera " << n;
    }
  }
}

}  // namespace
