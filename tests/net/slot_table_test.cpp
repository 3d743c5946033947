// The client table on its own: slot numbers, the slot lock, the connection
// a slot holds as it is reused, and the work deferred until a thread holds
// no slot lock.
#include "net/slot_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/work_queue.h"
#include "tests/foundation/wait_until.h"

namespace {

using std::chrono::milliseconds;

// The table never dereferences its connections: tags stand in for them.
Connection* Tag(int n) {
  static char tags[8];
  return reinterpret_cast<Connection*>(&tags[n]);
}

TEST(SlotTable, SlotOfWrapsAtTheTableSize) {
  const struct {
    int sock, slot;
  } cases[] = {{0, 0}, {5, 5}, {kSlotCount - 1, kSlotCount - 1}, {kSlotCount, 0}, {kSlotCount + 5, 5}};
  for (const auto& c : cases) EXPECT_EQ(SlotOf(c.sock), c.slot) << c.sock;
}

// Another thread waits for a slot lock held here, also through a socket
// number that shares the slot.
TEST(SlotTable, TheSlotLockExcludesOtherThreads) {
  for (int other : {7, 7 + kSlotCount}) {
    SCOPED_TRACE(other);
    SlotTable table;
    table.Reset();
    table.Lock(7);
    table.Set(7, Tag(1));
    std::atomic<bool> entered{false};
    std::thread t([&] {
      Connection* c = table.LockGetConnection(other);
      entered = c == Tag(1);
      if (c) table.Unlock(other);
    });
    // Staying out while the lock is held is the point here.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(entered.load()) << "entered a locked slot";
    table.Unlock(7);
    EXPECT_TRUE(WaitUntil([&] { return entered.load(); }, milliseconds(5000)));
    t.join();
  }
}

// A slot that is freed and taken by another socket's connection gives the
// new one: a thread that looked the old one up must check who it found (the
// session serial does that above this table).
TEST(SlotTable, TheSlotsConnectionMovesOnWithItsSocket) {
  struct Step {
    int sock;
    Connection* set;       // entered under the slot lock (null: removed)
    Connection* expected;  // what a lookup finds afterwards, through `sock`
  };
  const std::vector<Step> steps = {
      {9, Tag(1), Tag(1)},
      {9, nullptr, nullptr},
      {9, Tag(2), Tag(2)},               // the number reused by a new connection
      {9 + kSlotCount, Tag(3), Tag(3)},  // another socket in the same slot
      {9, Tag(3), Tag(3)},
  };
  SlotTable table;
  table.Reset();
  for (const Step& s : steps) {
    table.Lock(s.sock);
    table.Set(s.sock, s.set);
    table.Unlock(s.sock);
    EXPECT_EQ(table.Get(s.sock), s.expected);
    Connection* locked = table.LockGetConnection(s.sock);
    EXPECT_EQ(locked, s.expected);
    EXPECT_EQ(SlotTable::ThreadHoldsSlotLock(), locked != nullptr) << "locked exactly when found";
    if (locked) table.Unlock(s.sock);
  }
}

TEST(SlotTable, ForEachConnectionVisitsOccupiedSlotsUnderTheirLock) {
  SlotTable table;
  table.Reset();
  for (int sock : {3, 40000, 65534}) table.Set(sock, Tag(sock % 7));
  std::vector<Connection*> visited;
  table.ForEachConnection([] { return true; },
                          [&](Connection* c) {
                            EXPECT_TRUE(SlotTable::ThreadHoldsSlotLock());
                            visited.push_back(c);
                          });
  EXPECT_EQ(visited, (std::vector<Connection*>{Tag(3), Tag(40000 % 7), Tag(65534 % 7)}));
  EXPECT_FALSE(SlotTable::ThreadHoldsSlotLock());
  int asked = 0;
  // Stops before slot 3, the first occupied one.
  table.ForEachConnection([&] { return ++asked <= 3; },
                          [&](Connection*) { ADD_FAILURE() << "visited after the stop"; });
  EXPECT_EQ(asked, 4) << "asked before each slot";
}

// A queue wake asked for under slot locks reaches the sleeping consumer only
// when the thread releases its last one.
TEST(SlotTable, DeferredWakeRunsOnceTheThreadHoldsNoSlotLock) {
  struct Case {
    const char* name;
    std::vector<int> locks;  // taken in order, released in reverse
  };
  const Case cases[] = {{"one lock", {1}}, {"two locks", {1, 2}}, {"three locks", {4, 5, 6}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotTable table;
    table.Reset();
    WorkQueue queue;
    std::atomic<int> got{0};
    std::thread consumer([&] { got = queue.Wait(); });
    // An entry goes in once the consumer sleeps; it is not notified.
    bool sleeping = false;
    while (!sleeping) {
      ASSERT_TRUE(queue.Add(77, &sleeping));
      if (!sleeping) {
        consumer.join();
        got = 0;
        consumer = std::thread([&] { got = queue.Wait(); });
      }
    }
    for (int sock : c.locks) table.Lock(sock);
    SlotTable::WakeWhenReleased(&queue);
    for (size_t i = c.locks.size(); i-- > 0;) {
      // Staying asleep while a slot lock is held is the point here.
      std::this_thread::sleep_for(milliseconds(20));
      EXPECT_EQ(got.load(), 0) << "woken with " << i + 1 << " slot locks held";
      table.Unlock(c.locks[i]);
    }
    EXPECT_TRUE(WaitUntil([&] { return got.load() == 77; }, milliseconds(5000)));
    consumer.join();
  }
}

TEST(SlotTable, ActionsWaitForTheOutermostUnlock) {
  SlotTable table;
  table.Reset();
  std::vector<int> ran;
  table.Lock(1);
  table.Lock(2);
  SlotTable::WhenSlotsReleased([&] { ran.push_back(1); });
  table.Unlock(2);
  EXPECT_TRUE(ran.empty());
  table.Unlock(1);
  EXPECT_EQ(ran, std::vector<int>{1});
  SlotTable::WhenSlotsReleased([&] { ran.push_back(2); });
  EXPECT_EQ(ran, (std::vector<int>{1, 2})) << "no lock held: at once";
}

}  // namespace
