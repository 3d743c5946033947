// The session registry on its own: the logged-in user map (take, release,
// take-over), the kinds and their counts, the machine set, and the map
// under concurrent logins of one user.
#include "session/session_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "protocol/command_codes.h"

namespace {

bool Same(const std::optional<SessionRegistry::UserSession>& s, int sock, int32_t serial) {
  return s && s->sock == sock && s->serial == serial;
}

TEST(SessionRegistryMap, TakeReleaseAndTakeOver) {
  SessionRegistry registry;
  EXPECT_FALSE(registry.FindUser(77));
  EXPECT_FALSE(registry.ReleaseLogin(77, 5, 1));  // nothing to release

  EXPECT_FALSE(registry.TakeLogin(77, 5, 1));  // a fresh entry replaces nobody
  EXPECT_TRUE(Same(registry.FindUser(77), 5, 1));
  EXPECT_FALSE(registry.TakeLogin(77, 5, 1));  // again by the same session: still nobody
  EXPECT_FALSE(registry.TakeLogin(78, 5, 1));  // other users are other entries

  // Another session takes the entry over: the replaced one is returned, and
  // it can no longer release what is not its own.
  EXPECT_TRUE(Same(registry.TakeLogin(77, 6, 2), 5, 1));
  EXPECT_TRUE(Same(registry.FindUser(77), 6, 2));
  EXPECT_FALSE(registry.ReleaseLogin(77, 5, 1));
  EXPECT_TRUE(Same(registry.FindUser(77), 6, 2));

  // A new session on the old socket (another serial) is another session.
  EXPECT_TRUE(Same(registry.TakeLogin(77, 5, 3), 6, 2));
  EXPECT_FALSE(registry.ReleaseLogin(77, 5, 1));
  EXPECT_TRUE(registry.ReleaseLogin(77, 5, 3));
  EXPECT_FALSE(registry.FindUser(77));
  EXPECT_FALSE(registry.ReleaseLogin(77, 5, 3));  // once only
  EXPECT_TRUE(Same(registry.FindUser(78), 5, 1));
}

TEST(SessionRegistryKinds, CountsAndSocketsFollowTheCurrentKind) {
  SessionRegistry registry;
  registry.SetKind(3, kLoginAdmin);
  registry.SetKind(4, kLoginUser);
  registry.SetKind(5, kLoginAnonymous);
  registry.SetKind(6, kLoginUser);
  registry.SetKind(4, kLoginAnonymous);  // logged in again: moved, not added
  registry.ForgetSocket(6);
  registry.ForgetSocket(9);  // never known
  const SessionRegistry::Counts counts = registry.SessionCounts();
  EXPECT_EQ(counts.admins, 1);
  EXPECT_EQ(counts.anonymous, 2);
  EXPECT_EQ(counts.users, 0);
  EXPECT_EQ(registry.LoginsTotal(), 5u);
  EXPECT_EQ(registry.AdminSockets(), std::vector<int>{3});
  EXPECT_EQ(registry.SocketsOfKinds(kLoginAnonymous), (std::vector<int>{4, 5}));
  EXPECT_EQ(registry.AdminAndUserSockets(), std::vector<int>{3});
}

TEST(SessionRegistryMachines, SetReplacesTheWholeSet) {
  SessionRegistry registry;
  registry.SetMachines({MapClientEntry{30, "c"}, MapClientEntry{10, "a"}});
  EXPECT_TRUE(registry.HasMachine(10));
  EXPECT_FALSE(registry.HasMachine(20));
  ASSERT_EQ(registry.Machines().size(), 2u);
  registry.SetMachines({MapClientEntry{20, "b"}});
  EXPECT_FALSE(registry.HasMachine(10));
  EXPECT_TRUE(registry.HasMachine(20));
}

// Many sessions log in as one user and end at once. Every login's hold on
// the entry ends exactly once: replaced by a later login (returned to that
// login), released by its own end, or still holding the entry at the end.
TEST(SessionRegistryMap, ConcurrentLoginsOfOneUserEndEachHoldOnce) {
  constexpr int kThreads = 4, kLogins = 500;
  for (int round = 0; round < 20; ++round) {
    SessionRegistry registry;
    std::mutex lock;
    std::multiset<int32_t> ended;
    std::atomic<int> start{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.fetch_add(1);
        while (start.load() < kThreads) {
        }
        std::vector<int32_t> mine;
        for (int i = 0; i < kLogins; ++i) {
          const int32_t serial = t * kLogins + i + 1;
          auto replaced = registry.TakeLogin(77, 10 + t, serial);
          if (replaced) mine.push_back(replaced->serial);
          if (i % 3 != 0 && registry.ReleaseLogin(77, 10 + t, serial)) mine.push_back(serial);
        }
        std::lock_guard<std::mutex> hold(lock);
        ended.insert(mine.begin(), mine.end());
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (auto last = registry.FindUser(77)) ended.insert(last->serial);
    // Each serial ended at most once, and every one ended.
    ASSERT_EQ(ended.size(), size_t(kThreads * kLogins)) << "round " << round;
    ASSERT_EQ(std::set<int32_t>(ended.begin(), ended.end()).size(), ended.size()) << "round " << round;
  }
}

}  // namespace
