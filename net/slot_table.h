// SlotTable: the client table, one slot per socket number modulo kSlotCount.
//
// A slot holds the connection of its socket (null when free) and the slot
// lock. Every operation on a connection holds its slot lock; the lock is an
// EventLock, so it is not recursive.
//
// Slot locks and deferred work: a thread's slot locks are counted per
// thread. Work queue wakes asked for while the thread holds a slot lock
// (WakeWhenReleased), and actions given to WhenSlotsReleased, run when the
// thread releases its last slot lock: woken earlier, a worker would find the
// slot still locked and wait for it; an action that visits other slots must
// not run while this thread holds one.
//
// Lock order: a slot lock may be held while a queue lock, a registration lock
// or the count lock is taken, never the other way round; a thread holds one
// slot lock at a time unless a caller documents otherwise.
#pragma once
#include <atomic>
#include <functional>
#include <memory>

#include "foundation/event_lock.h"

class Connection;
class WorkQueue;

// Slots in the client table.
constexpr int kSlotCount = 65535;

// A socket's slot in the client table, everywhere in the server.
inline int SlotOf(int sock) {
  return sock % kSlotCount;
}

class SlotTable {
 public:
  SlotTable() = default;
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  // (Re)allocates an empty table. Before the engine's threads start.
  void Reset();
  // Whether Reset has made the table.
  bool Ready() const { return slots_ != nullptr; }

  // Takes or releases the lock of `sock`'s slot. Any thread; the thread that
  // took a lock releases it (the deferred work runs on that thread).
  void Lock(int sock) { LockIndex(SlotOf(sock)); }
  void Unlock(int sock) { UnlockIndex(SlotOf(sock)); }
  void LockIndex(int slot);
  void UnlockIndex(int slot);
  // The slot's connection with the slot locked, or null with it unlocked.
  Connection* LockGetConnection(int sock);

  // Slot lock held: enter (or with null remove) the slot's connection.
  void Set(int sock, Connection* connection);
  // The slot's connection; without the slot lock only a hint (it may go).
  Connection* Get(int sock) const;
  Connection* AtIndex(int slot) const { return slots_[slot].connection.load(std::memory_order_acquire); }

  // Visits every slot holding a connection, one slot lock at a time, while
  // `go_on()` holds (asked before each slot). `visit` runs under the slot's
  // lock and may close the connection. Any thread holding no slot lock.
  template <typename GoOn, typename Visit>
  void ForEachConnection(GoOn go_on, Visit visit) {
    if (!slots_) return;
    for (int slot = 0; slot < kSlotCount && go_on(); ++slot) {
      if (!AtIndex(slot)) continue;
      LockIndex(slot);
      if (Connection* connection = slots_[slot].connection.load(std::memory_order_relaxed)) visit(connection);
      UnlockIndex(slot);
    }
  }

  // Runs `action` on the calling thread as soon as it holds no slot lock (at
  // once when it holds none now), in the order given; actions that defer
  // more actions run after them, not inside them. Any thread.
  static void WhenSlotsReleased(std::function<void()> action);
  // Whether the calling thread holds a slot lock.
  static bool ThreadHoldsSlotLock();
  // Notifies `queue` once the calling thread holds no slot lock (at once
  // when it has too many pending already). Any thread.
  static void WakeWhenReleased(WorkQueue* queue);

 private:
  struct Slot {
    std::atomic<Connection*> connection{nullptr};
    EventLock lock;
  };

  std::unique_ptr<Slot[]> slots_;
};
