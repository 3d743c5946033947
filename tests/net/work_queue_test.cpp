// The work queue on its own: order, the bound, waking, and many producers
// and consumers at once.
#include "net/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(WorkQueue, EntriesComeOutInTheOrderTheyWentIn) {
  const std::vector<std::vector<int>> cases = {{7}, {1, 2, 3}, {5, 5, 9, 5}, {42, 1, 65534, 65535, 131070}};
  for (const auto& entries : cases) {
    WorkQueue queue;
    for (int sock : entries) ASSERT_TRUE(queue.Add(sock));
    EXPECT_EQ(queue.Count(), int(entries.size()));
    std::vector<int> out;
    while (int sock = queue.Pop()) out.push_back(sock);
    EXPECT_EQ(out, entries) << "the same socket may be queued several times, in order";
    EXPECT_EQ(queue.Count(), 0);
  }
}

// Add refuses once more than kLimit entries wait, and takes entries again
// once one has gone.
TEST(WorkQueue, TheBoundRefusesAndRecovers) {
  WorkQueue queue;
  int accepted = 0;
  while (queue.Add(accepted + 1)) ++accepted;
  EXPECT_EQ(accepted, WorkQueue::kLimit + 1);
  EXPECT_EQ(queue.Count(), WorkQueue::kLimit + 1);
  EXPECT_FALSE(queue.Add(99)) << "still full";
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_TRUE(queue.Add(99));
  EXPECT_EQ(queue.Count(), WorkQueue::kLimit + 1);
}

TEST(WorkQueue, WakeEndsEveryWaitUntilReset) {
  WorkQueue queue;
  EXPECT_EQ(queue.WaitFor(20), 0) << "timeout on an empty queue";
  std::vector<std::thread> waiters;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (queue.Wait() == 0) ++ended;
    });
  queue.Wake();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ended.load(), 3);
  ASSERT_TRUE(queue.Add(5));
  EXPECT_EQ(queue.Wait(), 0) << "woken: waits end at once, entries stay";
  queue.Reset();
  EXPECT_EQ(queue.Wait(), 5);
}

// A producer that defers the wake (wake_later) must call Notify itself; a
// sleeping consumer sees the entry then.
TEST(WorkQueue, DeferredWakeReachesTheSleepingConsumer) {
  WorkQueue queue;
  std::atomic<int> got{0};
  std::thread consumer([&] { got = queue.Wait(); });
  // Probe until the consumer sleeps: Add reports a sleeper through wake_later.
  bool wake = false;
  while (!wake) {
    ASSERT_TRUE(queue.Add(11, &wake));
    if (!wake) {
      consumer.join();  // it found the entry before sleeping
      got = 0;
      consumer = std::thread([&] { got = queue.Wait(); });
    }
  }
  queue.Notify();
  consumer.join();
  EXPECT_EQ(got.load(), 11);
}

// Every entry of every producer reaches exactly one consumer; with one
// consumer each producer's entries keep their order. Run many times.
TEST(WorkQueue, ConcurrentProducersAndConsumers) {
  struct Case {
    int producers, consumers, per_producer;
    bool defer_wakes;  // producers use wake_later and Notify afterwards
  };
  const Case cases[] = {
      {1, 1, 2000, false}, {4, 1, 2000, false}, {4, 4, 2000, false}, {8, 3, 1000, true}, {2, 6, 3000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.producers << " producers, " << c.consumers << " consumers");
    for (int round = 0; round < 20; ++round) {
      WorkQueue queue;
      std::mutex seen_lock;
      std::vector<std::vector<int>> seen(size_t(c.consumers));
      std::atomic<int> remaining{c.producers * c.per_producer};
      std::vector<std::thread> threads;
      for (int k = 0; k < c.consumers; ++k)
        threads.emplace_back([&, k] {
          std::vector<int> mine;
          while (remaining.load() > 0) {
            int sock = queue.WaitFor(50);
            if (sock == 0) continue;
            mine.push_back(sock);
            --remaining;
          }
          std::lock_guard<std::mutex> guard(seen_lock);
          seen[size_t(k)] = std::move(mine);
        });
      for (int p = 0; p < c.producers; ++p)
        threads.emplace_back([&, p] {
          for (int i = 0; i < c.per_producer; ++i) {
            const int sock = p * 100000 + i + 1;
            if (c.defer_wakes) {
              bool wake = false;
              while (!queue.Add(sock, &wake)) std::this_thread::yield();
              if (wake) queue.Notify();
            } else {
              while (!queue.Add(sock)) std::this_thread::yield();
            }
          }
        });
      for (auto& t : threads) t.join();
      std::vector<int> all;
      for (const auto& mine : seen) all.insert(all.end(), mine.begin(), mine.end());
      ASSERT_EQ(all.size(), size_t(c.producers * c.per_producer)) << "round " << round;
      std::sort(all.begin(), all.end());
      EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an entry came out twice";
      if (c.consumers == 1) {
        for (int p = 0; p < c.producers; ++p) {
          int last = 0;
          for (int sock : seen[0])
            if (sock / 100000 == p) {
              ASSERT_GT(sock, last) << "producer " << p << " out of order";
              last = sock;
            }
        }
      }
      EXPECT_EQ(queue.Count(), 0);
    }
  }
}

}  // namespace
