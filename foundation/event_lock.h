// EventLock: the server's lock, an auto-reset event used as a mutex.
//
// Created signalled; Lock() waits for the signal and consumes it, Unlock()
// sets it again. It is not recursive (a second Lock() from the holder blocks
// for ever), and unlike std::mutex it may be released by a thread other than
// the one that took it: the map-data thread's start handshake relies on that.
//
// A futex word: 0 signalled, 1 taken, 2 taken with (possible) waiters.
// Neither taking a free lock nor releasing one without waiters enters the
// kernel, and nothing spins or yields.
#pragma once
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

class EventLock {
 public:
  EventLock() = default;
  EventLock(const EventLock&) = delete;
  EventLock& operator=(const EventLock&) = delete;

  void Lock() {
    uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    // Mark the lock as waited for, then sleep until it is signalled.
    while (state_.exchange(2, std::memory_order_acquire) != 0) Wait(2);
  }
  bool TryLock() {
    uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
  }
  // Setting an already signalled event leaves it signalled once.
  void Unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) Wake();
  }

 private:
  void Wait(uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
  }
  void Wake() {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  std::atomic<uint32_t> state_{0};
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};

// Scoped holder for the common case of lock and unlock in one thread.
class EventLockGuard {
 public:
  explicit EventLockGuard(EventLock& lock) : lock_(lock) { lock_.Lock(); }
  ~EventLockGuard() { lock_.Unlock(); }
  EventLockGuard(const EventLockGuard&) = delete;
  EventLockGuard& operator=(const EventLockGuard&) = delete;

 private:
  EventLock& lock_;
};
