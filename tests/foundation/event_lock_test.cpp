// EventLock: an auto-reset event used as a lock, released from any thread.
#include "foundation/event_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(EventLock, ReleasedByAnotherThreadAndNotRecursive) {
  EventLock lock;
  lock.Lock();
  EXPECT_FALSE(lock.TryLock());  // a second take blocks, even from the holder
  std::thread other([&] { lock.Unlock(); });
  other.join();
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
  lock.Unlock();  // setting a signalled event keeps one signal
  EXPECT_TRUE(lock.TryLock());
  EXPECT_FALSE(lock.TryLock());
  lock.Unlock();
}

TEST(EventLock, SerialisesWriters) {
  EventLock lock;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        EventLockGuard g(lock);
        ++counter;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
