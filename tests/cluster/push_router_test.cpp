// The push router on its own, with no session on this node: without a
// cluster it never leaves the node; with one it reads the directory and
// publishes to the node that holds the user.
#include "session/push_router.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "foundation/run_log.h"
#include "protocol/command_codes.h"
#include "redis_server.h"
#include "session/session_registry.h"

namespace {

using namespace std::chrono_literals;

class PushRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kmap-router-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    log_ = std::make_unique<RunLog>(RunLogSettings{dir_ + "/run.log", 1});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::unique_ptr<RunLog> log_;
  SessionRegistry registry_;
};

TEST_F(PushRouterTest, WithoutAClusterNothingLeavesTheNode) {
  PushRouter router(nullptr, &registry_, log_.get());
  EXPECT_FALSE(router.SwapLogin(5, 1));
  EXPECT_TRUE(router.ReleaseLogin(5, 1)) << "a single node always announces its own release";
  EXPECT_FALSE(router.IsOnline(5));
  EXPECT_FALSE(router.OnlineElsewhere(5));
  EXPECT_FALSE(router.ToUser(5, CMD_SRV_MSG, 1, 0, "x", 1));
}

TEST_F(PushRouterTest, InAClusterTheDirectoryDecidesWherePushesGo) {
  RedisServer redis;
  std::string error;
  ASSERT_TRUE(redis.Start(&error)) << error;
  const RedisEndpoint endpoint{"127.0.0.1", redis.port()};
  ClusterNode here(endpoint, 1, 15), there(endpoint, 2, 15);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ClusterPush> received;
  ASSERT_TRUE(here.Start([](const ClusterPush&) {}, &error)) << error;
  ASSERT_TRUE(there.Start(
      [&](const ClusterPush& p) {
        std::lock_guard lock(mutex);
        received.push_back(p);
        cv.notify_all();
      },
      &error))
      << error;
  PushRouter router(nullptr, &registry_, log_.get());
  router.SetCluster(&here);

  EXPECT_FALSE(there.directory().Swap(9, 90).failed);
  EXPECT_TRUE(router.OnlineElsewhere(9));
  EXPECT_TRUE(router.IsOnline(9));
  EXPECT_FALSE(router.ReleaseLogin(9, 90)) << "node 1 must not remove node 2's entry";
  ASSERT_TRUE(router.ToUser(9, CMD_SRV_MSG, 1, 0, "hi", 2));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 3000ms, [&] { return !received.empty(); }));
    EXPECT_EQ(received[0].kind, PushKind::kToUser);
    EXPECT_EQ(received[0].serial, 90) << "addressed to the session the directory names";
    EXPECT_EQ(received[0].from_node, 1);
  }
  // A login here takes the user over from node 2: the replaced entry is
  // returned for its take-over push; one of this node's own is not.
  auto replaced = router.SwapLogin(9, 91);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->node, 2);
  EXPECT_FALSE(router.SwapLogin(9, 92)) << "a session of this node is told by the local registry";
  EXPECT_TRUE(router.ReleaseLogin(9, 92));
  EXPECT_FALSE(router.IsOnline(9));
  EXPECT_FALSE(router.ToUser(9, CMD_SRV_MSG, 1, 0, "hi", 2)) << "online nowhere";
}

}  // namespace
