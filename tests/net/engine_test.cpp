// The engine in this process with the session class: idle reaping and the
// final close of every connection at stop.
#include "net/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "client/km_client.h"
#include "foundation/run_log.h"
#include "protocol/command_codes.h"
#include "server_process.h"
#include "session/session.h"
#include "session/session_context.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(Engine, IdleConnectionsAreReapedAndTimeQueriesKeepThemAlive) {
  // A 1-second limit stands in for the 200 seconds of the server.
  RunLog log(RunLogSettings{(std::filesystem::temp_directory_path() / "kmap_engine_test.log").string(), 1});
  SessionContext* context = nullptr;
  Engine engine([&context] { return new Session(context); }, 1);
  SessionContext session_context(&engine, &log, nullptr);
  context = &session_context;
  uint16_t port = ServerProcess::FreePort();
  ASSERT_TRUE(engine.Start(port));
  KmClient idle, busy;
  ASSERT_TRUE(idle.Connect("127.0.0.1", port));
  ASSERT_TRUE(busy.Connect("127.0.0.1", port));
  auto start = Clock::now();
  bool idle_closed = false;
  while (Clock::now() - start < std::chrono::milliseconds(4500)) {
    ASSERT_TRUE(busy.Send(CMD_GET_TIME, 0));
    ASSERT_TRUE(busy.Receive(1000)) << "the active connection must stay";
    if (!idle_closed && idle.WaitClosed(400)) {
      idle_closed = true;
      // Times are whole seconds: "more than 1 second" is reached 1 to 2
      // seconds after the last receive; then at most one reaper period of
      // 500 ms, and some slack for a loaded machine.
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3500));
    }
  }
  EXPECT_TRUE(idle_closed);
  engine.Stop();
  EXPECT_TRUE(busy.WaitClosed(1000)) << "stop closes the remaining connections";
}

// Work decided under a slot lock that visits other slots runs once the
// thread holds none: at the outermost unlock, in order, and work that an
// action defers in turn runs after it, not inside it.
TEST(Engine, DeferredActionsRunWhenTheThreadHoldsNoSlotLock) {
  Engine engine(nullptr);
  ASSERT_TRUE(engine.Prepare());
  std::vector<int> ran;
  Engine::WhenSlotsReleased([&] { ran.push_back(0); });
  EXPECT_EQ(ran, std::vector<int>{0}) << "no slot lock held: at once";
  engine.LockSlot(5);
  engine.LockSlot(6);
  Engine::WhenSlotsReleased([&] {
    ran.push_back(1);
    engine.LockSlot(7);
    Engine::WhenSlotsReleased([&] { ran.push_back(3); });
    engine.UnlockSlot(7);
    ran.push_back(2);
  });
  engine.UnlockSlot(6);
  EXPECT_EQ(ran.size(), 1u) << "one slot lock still held";
  engine.UnlockSlot(5);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Engine, PostingWorksWhileStopped) {
  Engine engine(nullptr);
  EXPECT_TRUE(engine.queues().Post(QueueKind::kCommand, 42));
  EXPECT_FALSE(engine.queues().Post(static_cast<QueueKind>(3), 42)) << "no such queue";
  EXPECT_EQ(engine.queues().Pop(QueueKind::kCommand), 42);
  EXPECT_EQ(engine.queues().Pop(QueueKind::kCommand), 0);
}

// Command handling on several workers: every connection's packets are
// handled in order under its slot lock, replies written by the workers.
TEST(Engine, WorkerPoolAnswersEveryPipelinedPacket) {
  RunLog log(
      RunLogSettings{(std::filesystem::temp_directory_path() / "kmap_engine_pool_test.log").string(), 1});
  SessionContext* context = nullptr;
  EngineLimits limits;
  limits.workers = 4;
  Engine engine([&context] { return new Session(context); }, limits);
  SessionContext session_context(&engine, &log, nullptr);
  context = &session_context;
  uint16_t port = ServerProcess::FreePort();
  ASSERT_TRUE(engine.Start(port));
  EXPECT_EQ(engine.WorkerCount(), 4);
  constexpr int kClients = 16, kQueries = 50;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      KmClient client;
      if (!client.Connect("127.0.0.1", port)) return;
      std::vector<uint8_t> wire;
      for (int q = 0; q < kQueries; ++q) {
        auto one = client.Encode(CMD_GET_TIME, q, nullptr, 0);
        wire.insert(wire.end(), one.begin(), one.end());
      }
      if (!client.SendRaw(wire.data(), wire.size())) return;
      for (int q = 0; q < kQueries; ++q) {
        auto reply = client.Receive(5000);
        if (!reply || reply->head.nCmd != CMD_GET_TIME_REPLY) return;
        ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients * kQueries);
  engine.Stop();
  EXPECT_EQ(engine.ConnectionCount(), 0) << "every counted connection was released";
}

}  // namespace
