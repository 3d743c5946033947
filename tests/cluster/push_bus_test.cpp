/*
 * Tests the push bus against a private redis-server: directed and broadcast delivery, dropping of
 * malformed records, the record encoding round trip, recovery after the server kills the
 * subscriber, and Start failing with no server. Receiver callbacks feed an Inbox that the test
 * thread blocks on with a timeout, since a push arrives after its publish call returns.
 */
#include "cluster/push_bus.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "redis_server.h"

namespace {

using namespace std::chrono_literals;

// What a node's receiver got, for waiting on.
class Inbox {
 public:
  void Add(const ClusterPush& push) {
    std::lock_guard lock(mutex_);
    pushes_.push_back(push);
    cv_.notify_all();
  }
  // True once at least `count` pushes have arrived in total, earlier ones included; the predicate
  // form rechecks after spurious wakeups, and a timeout with fewer pushes returns false.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = 3000ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pushes_.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller can index it while more pushes arrive.
  std::vector<ClusterPush> Get() {
    std::lock_guard lock(mutex_);
    return pushes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ClusterPush> pushes_;
};

class PushBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(redis_.Start(&error)) << error;
    endpoint_ = RedisEndpoint{"127.0.0.1", redis_.port()};
  }
  RedisServer redis_;
  RedisEndpoint endpoint_;
};

// Every field is nonzero and differs from the others, param is negative and the body holds 0 and
// 255, so a swapped field, lost sign or changed byte fails a comparison.
ClusterPush Sample() {
  ClusterPush push;
  push.kind = PushKind::kToUser;
  push.user_id = 42;
  push.serial = 7;
  push.cmd = 24;
  push.param = -3;
  push.kind_mask = 5;
  push.body = {1, 2, 3, 0, 255};
  return push;
}

TEST_F(PushBusTest, DirectedAndBroadcastPushesReachTheirNodesOnly) {
  Inbox one, two;
  PushBus bus1(endpoint_, 1, 1000ms), bus2(endpoint_, 2, 1000ms);
  std::string error;
  ASSERT_TRUE(bus1.Start([&](const ClusterPush& p) { one.Add(p); }, &error)) << error;
  ASSERT_TRUE(bus2.Start([&](const ClusterPush& p) { two.Add(p); }, &error)) << error;

  ASSERT_TRUE(bus1.PublishToNode(2, Sample()));
  ASSERT_TRUE(two.WaitFor(1));
  ClusterPush got = two.Get()[0];
  EXPECT_EQ(got.from_node, 1);
  EXPECT_EQ(got.user_id, 42);
  EXPECT_EQ(got.serial, 7);
  EXPECT_EQ(got.cmd, 24);
  EXPECT_EQ(got.param, -3);
  EXPECT_EQ(got.kind_mask, 5);
  EXPECT_EQ(got.body, Sample().body);

  ClusterPush all = Sample();
  all.kind = PushKind::kSettingsChanged;
  ASSERT_TRUE(bus1.PublishToAll(all));
  ASSERT_TRUE(two.WaitFor(2));
  EXPECT_EQ(two.Get()[1].kind, PushKind::kSettingsChanged);
  // Leaves time for any push wrongly sent to node 1 to land before its inbox is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(one.Get().empty()) << "a node hears neither its own broadcast nor another node's directed push";
}

// Whatever arrives on the channels that is not a well-formed record is
// counted and dropped; the next good record still arrives.
TEST_F(PushBusTest, MalformedRecordsAreIgnored) {
  Inbox inbox;
  PushBus bus(endpoint_, 3, 1000ms);
  std::string error;
  ASSERT_TRUE(bus.Start([&](const ClusterPush& p) { inbox.Add(p); }, &error)) << error;
  std::string good = EncodePush(Sample());
  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  std::string unknown_kind = good;
  unknown_kind[4] = 99;
  // Five bad records on node 3's channel: empty, short text, one byte short of a header, a changed
  // first byte and byte 4 set to 99; with the oversized broadcast, six are counted.
  const std::string records[] = {"", "short", good.substr(0, kPushHeaderSize - 1), wrong_magic, unknown_kind};
  RedisClient raw(endpoint_, 1000ms);
  for (const std::string& r : records) raw.Command({"PUBLISH", PushBus::NodeChannel(3), r});
  raw.Command({"PUBLISH", PushBus::kBroadcastChannel, std::string(kPushHeaderSize + kMaxPushBody + 1, 'K')});
  // Published last; its arrival shows the bus kept reading after the bad records.
  raw.Command({"PUBLISH", PushBus::NodeChannel(3), good});
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Get().size(), 1u);
  EXPECT_EQ(bus.Malformed(), 6u);
}

TEST(PushRecordTest, EncodeDecodeRoundTripsAndChecksLength) {
  ClusterPush push = Sample();
  auto decoded = DecodePush(EncodePush(push));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->body, push.body);
  push.body.clear();
  EXPECT_TRUE(DecodePush(EncodePush(push))->body.empty());
}

TEST_F(PushBusTest, SubscriberReconnectsAfterItsConnectionIsKilled) {
  Inbox inbox;
  PushBus bus(endpoint_, 4, 1000ms);
  std::string error;
  ASSERT_TRUE(bus.Start([&](const ClusterPush& p) { inbox.Add(p); }, &error)) << error;
  RedisClient admin(endpoint_, 1000ms);
  // Redis answers with the number of clients it killed; the bus's subscriber must be among them.
  EXPECT_GE(admin.Command({"CLIENT", "KILL", "TYPE", "pubsub"}).integer, 1);
  bool arrived = false;
  // A publish made before the bus has resubscribed reaches no one, so the push is repeated, up to
  // 40 times with a 100 ms wait each.
  for (int i = 0; i < 40 && !arrived; ++i) {  // published until the new subscription hears it
    admin.Command({"PUBLISH", PushBus::NodeChannel(4), EncodePush(Sample())});
    arrived = inbox.WaitFor(1, 100ms);
  }
  EXPECT_TRUE(arrived);
}

TEST_F(PushBusTest, StartFailsWhenRedisIsNotThere) {
  // Port 1 on loopback with a 500 ms timeout: Start must fail and give a reason.
  PushBus bus(RedisEndpoint{"127.0.0.1", 1}, 1, 500ms);
  std::string error;
  EXPECT_FALSE(bus.Start([](const ClusterPush&) {}, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
