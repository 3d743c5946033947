/*
 * Guards connection slots with per-slot locks and counts, for each thread, how many slot locks it
 * holds. Work that must not run under a slot lock, queue notifications and other actions, is
 * parked in thread-local storage and run when that count drops to zero. Lookups go through SlotOf
 * and the atomic connection pointer of each slot.
 */
#include "net/slot_table.h"

#include <vector>

#include "net/work_queue.h"

namespace {

// What the calling thread does once it holds no slot lock.
struct DeferredWork {
  int slots_held = 0;
  int wakes = 0;
  // Up to eight queues are remembered; WakeWhenReleased notifies any further queue at once.
  WorkQueue* queues[8];
  std::vector<std::function<void()>> actions;
  bool running_actions = false;
};
thread_local DeferredWork t_deferred;

// The actions lock other slots themselves; those unlocks must not start the
// list again from inside it, so one loop runs them all, later ones included.
void RunDeferredActions() {
  if (t_deferred.running_actions) return;
  t_deferred.running_actions = true;
  while (!t_deferred.actions.empty()) {
    std::vector<std::function<void()>> actions;
    // Swapping the list out lets actions append new ones while a batch runs; the outer loop picks
    // those up.
    actions.swap(t_deferred.actions);
    for (std::function<void()>& action : actions) action();
  }
  t_deferred.running_actions = false;
}

void SlotLocked() {
  ++t_deferred.slots_held;
}

void SlotUnlocked() {
  if (--t_deferred.slots_held > 0) return;
  // Queues are notified before the actions run, and only when the thread releases its last slot
  // lock; releasing a nested lock defers both.
  for (int i = 0; i < t_deferred.wakes; ++i) t_deferred.queues[i]->Notify();
  t_deferred.wakes = 0;
  RunDeferredActions();
}

}  // namespace

void SlotTable::Reset() {
  slots_ = std::make_unique<Slot[]>(kSlotCount);
}

void SlotTable::LockIndex(int slot) {
  slots_[slot].lock.Lock();
  SlotLocked();
}

void SlotTable::UnlockIndex(int slot) {
  slots_[slot].lock.Unlock();
  SlotUnlocked();
}

Connection* SlotTable::LockGetConnection(int sock) {
  int slot = SlotOf(sock);
  LockIndex(slot);
  Connection* connection = slots_[slot].connection.load(std::memory_order_relaxed);
  // Returns with the slot still locked only when a connection is there; on null the lock is
  // already released, so callers unlock only after a non-null result.
  if (!connection) UnlockIndex(slot);
  return connection;
}

void SlotTable::Set(int sock, Connection* connection) {
  // Release pairs with the acquire in Get: a thread that reads the pointer there sees the
  // connection's setup done before Set.
  slots_[SlotOf(sock)].connection.store(connection, std::memory_order_release);
}

Connection* SlotTable::Get(int sock) const {
  return slots_[SlotOf(sock)].connection.load(std::memory_order_acquire);
}

void SlotTable::WhenSlotsReleased(std::function<void()> action) {
  t_deferred.actions.push_back(std::move(action));
  // With no slot lock held the action runs before WhenSlotsReleased returns, unless a run of
  // actions is already under way on this thread, which then picks it up.
  if (t_deferred.slots_held == 0) RunDeferredActions();
}

bool SlotTable::ThreadHoldsSlotLock() {
  return t_deferred.slots_held != 0;
}

void SlotTable::WakeWhenReleased(WorkQueue* queue) {
  if (t_deferred.wakes < 8)
    t_deferred.queues[t_deferred.wakes++] = queue;
  else
    queue->Notify();
}
