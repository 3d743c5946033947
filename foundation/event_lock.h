// EventLock: the server's lock, an auto-reset event used as a mutex.
//
// Created signalled; Lock() waits for the signal and consumes it, Unlock()
// sets it again. It is not recursive (a second Lock() from the holder blocks
// for ever), and unlike std::mutex it may be released by a thread other than
// the one that took it: the map-data thread's start handshake relies on that.
#pragma once
#include <semaphore>

class EventLock {
 public:
  EventLock() : signal_(1) {}
  EventLock(const EventLock&) = delete;
  EventLock& operator=(const EventLock&) = delete;

  void Lock() { signal_.acquire(); }
  bool TryLock() { return signal_.try_acquire(); }
  // Setting an already signalled event leaves it signalled once.
  void Unlock() {
    (void)signal_.try_acquire();
    signal_.release();
  }

 private:
  std::binary_semaphore signal_;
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
