/*
 * Runs PresenceDirectory against a private Redis started for each test, with each simulated node
 * holding its own RedisClient and a directory bound to its node id and TTL. Swap writes a
 * node:serial entry for a user and reports the one it replaced, Release deletes only an entry that
 * still matches, Find reads the current holder, and RefreshOwn renews the entries a node still
 * holds. The concurrent tests check that these compare-then-act steps stay exact under races. The
 * remaining tests cover entry value parsing, Redis address parsing and argument passing.
 */
#include "cluster/presence_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "redis_server.h"

namespace {

using Entry = PresenceDirectory::Entry;
using namespace std::chrono_literals;

class PresenceDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(redis_.Start(&error)) << error;
  }
  // A node's own client and directory, as each server process has.
  struct Node {
    std::unique_ptr<RedisClient> client;
    std::unique_ptr<PresenceDirectory> directory;
  };
  // The TTL defaults to 15 seconds; the expiry test passes 1.
  Node MakeNode(int node_id, int ttl = 15) {
    Node node;
    node.client = std::make_unique<RedisClient>(RedisEndpoint{"127.0.0.1", redis_.port()}, 2000ms);
    node.directory = std::make_unique<PresenceDirectory>(node.client.get(), node_id, ttl);
    return node;
  }
  RedisServer redis_;
};

TEST_F(PresenceDirectoryTest, SwapReturnsTheReplacedEntryAndReleaseComparesFirst) {
  Node a = MakeNode(1), b = MakeNode(2);
  // A first swap replaces nothing, and Find then shows node 1 with serial 100.
  EXPECT_FALSE(a.directory->Swap(7, 100).replaced);
  EXPECT_EQ(a.directory->Find(7), (Entry{1, 100}));
  EXPECT_FALSE(a.directory->Swap(7, 100).replaced) << "the same session again replaces nobody";
  // Node 2 taking user 7 gets back node 1's entry, the session that would be told with 704.
  EXPECT_EQ(b.directory->Swap(7, 200).replaced, (Entry{1, 100}));
  EXPECT_FALSE(a.directory->Release(7, 100)) << "a taken-over session must not delete its successor's entry";
  EXPECT_EQ(a.directory->Find(7), (Entry{2, 200}));
  // Release compares the node as well as the serial: node 1 with serial 200 does not match node
  // 2's {2, 200}.
  EXPECT_FALSE(a.directory->Release(7, 200)) << "the same serial on another node is another session";
  EXPECT_TRUE(b.directory->Release(7, 200));
  EXPECT_FALSE(b.directory->Find(7));
}

// Logins of one user on four nodes at once: every entry written is replaced
// at most once, and each replaced entry is reported to exactly one swap, so
// exactly one session gets 704 per newer login and one stays logged in.
TEST_F(PresenceDirectoryTest, ConcurrentSwapsReportEachReplacedEntryOnce) {
  // 4 nodes times 50 logins give 200 swaps per round; all but the surviving entry, 199 of them,
  // must each be reported replaced exactly once.
  constexpr int kNodes = 4, kLoginsPerNode = 50, kRounds = 20;
  std::vector<Node> nodes;
  for (int n = 1; n <= kNodes; ++n) nodes.push_back(MakeNode(n));
  for (int round = 0; round < kRounds; ++round) {
    // A new user id per round keeps a round from seeing earlier entries.
    const int64_t user = 1000 + round;
    std::vector<std::vector<Entry>> replaced(kNodes);
    std::vector<std::thread> threads;
    for (int n = 0; n < kNodes; ++n)
      threads.emplace_back([&, n] {
        for (int i = 1; i <= kLoginsPerNode; ++i) {
          auto result = nodes[n].directory->Swap(user, i);
          ASSERT_FALSE(result.failed);
          // Each thread appends only to its own vector, so collecting needs no lock.
          if (result.replaced) replaced[n].push_back(*result.replaced);
        }
      });
    for (auto& t : threads) t.join();
    std::multiset<std::pair<int, int32_t>> seen;
    for (const auto& list : replaced)
      for (const Entry& e : list) seen.insert({e.node, e.serial});
    auto last = nodes[0].directory->Find(user);
    ASSERT_TRUE(last);
    EXPECT_EQ(seen.count({last->node, last->serial}), 0u) << "the entry that stays was reported replaced";
    EXPECT_EQ(seen.size(), size_t(kNodes * kLoginsPerNode - 1)) << "round " << round;
    for (const auto& key : seen) EXPECT_EQ(seen.count(key), 1u) << "entry " << key.first << ":" << key.second;
  }
}

// A session ending (release) while another node's login takes the user:
// whichever comes first, the newer login's entry survives.
TEST_F(PresenceDirectoryTest, ReleaseRacingATakeOverNeverDeletesTheNewEntry) {
  Node a = MakeNode(1), b = MakeNode(2);
  for (int round = 0; round < 200; ++round) {
    const int64_t user = 5000 + round;
    // Node 1 holds the user before the race; whichever of release and swap runs first, node 2's
    // {2, 2} must remain.
    a.directory->Swap(user, 1);
    std::thread ending([&] { a.directory->Release(user, 1); });
    std::thread login([&] { b.directory->Swap(user, 2); });
    ending.join();
    login.join();
    EXPECT_EQ(a.directory->Find(user), (Entry{2, 2})) << "round " << round;
  }
}

TEST_F(PresenceDirectoryTest, EntriesExpireUnlessTheirNodeRefreshesThem) {
  // Both entries get a 1-second TTL, but only node 1 refreshes.
  Node kept = MakeNode(1, 1), left = MakeNode(2, 1);
  kept.directory->Swap(1, 10);
  left.directory->Swap(2, 20);
  // Six refreshes 400 ms apart span 2.4 s, more than twice the TTL, and each must report one entry
  // renewed.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(kept.directory->RefreshOwn(), 1);
  }
  EXPECT_EQ(kept.directory->Find(1), (Entry{1, 10}));
  EXPECT_FALSE(kept.directory->Find(2)) << "an entry nobody refreshes outlives its TTL";
}

TEST_F(PresenceDirectoryTest, RefreshStopsForAnEntryAnotherNodeTookOver) {
  Node a = MakeNode(1), b = MakeNode(2);
  a.directory->Swap(3, 30);
  b.directory->Swap(3, 31);
  // After node 2 takes user 3, node 1 has nothing left to renew and node 2 has one entry.
  EXPECT_EQ(a.directory->RefreshOwn(), 0);
  EXPECT_EQ(b.directory->RefreshOwn(), 1);
}

TEST(PresenceValueTest, OnlyNodeColonSerialParses) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1:5", true},  {"12:-7", true}, {"", false},
               {"1", false},   {"1:", false},   {":5", false},
               {"a:5", false}, {"1:5x", false}, {"1:99999999999", false}};
  // Trailing text, a missing side of the colon, a non-digit node, and a serial too large for int32
  // such as 99999999999 all fail to parse.
  for (const Case& c : cases) EXPECT_EQ(PresenceDirectory::ParseValue(c.text).has_value(), c.ok) << c.text;
}

TEST(RedisAddressTest, HostColonPortOnly) {
  EXPECT_EQ(ParseRedisAddress("127.0.0.1:6379")->port, 6379);
  EXPECT_EQ(ParseRedisAddress("redis.local:1")->host, "redis.local");
  // A missing host or port, port 0, port 65536 and a port with letters are all refused.
  for (const char* bad : {"", "127.0.0.1", ":6379", "host:", "host:0", "host:65536", "host:12a"})
    EXPECT_FALSE(ParseRedisAddress(bad)) << bad;
}

// A user id or serial is one argument, whatever it holds: text that would
// change a formatted command reaches Redis as a plain value.
TEST_F(PresenceDirectoryTest, ValuesTravelAsArgumentsNotCommandText) {
  RedisClient client(RedisEndpoint{"127.0.0.1", redis_.port()}, 2000ms);
  // The value mixes CR LF, a command name, a format specifier and a quote; SET must answer with a
  // status and GET must return the same bytes.
  const std::string hostile = "x\r\nFLUSHALL\r\n %s \"";
  EXPECT_EQ(client.Command({"SET", "kmap:test", hostile}).kind, RedisClient::Reply::Kind::kStatus);
  EXPECT_EQ(client.Command({"GET", "kmap:test"}).text, hostile);
}

}  // namespace
