// WorkQueue: a FIFO list of socket numbers, bounded at kLimit entries; the
// engine keeps two (commands and sends, net/work_queues.h).
//
// The queue does not look for duplicates: the same socket may be queued
// several times (a connection keeps itself in the command queue at most
// once; the send queue may hold a socket twice). Consumers look the
// connection up under its slot lock, so stale entries are harmless.
// Producers never block; the queue's worker threads sleep in Wait() until an
// entry arrives or the queue is woken for shutdown. Safe to call from any
// thread. The queue lock is a leaf: it is taken while a slot lock may be
// held, and no other lock is taken while it is held.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct tagKList {
  tagKList* next;
  int sock;
};

class WorkQueue {
 public:
  // More entries than this are refused (twice the client table size).
  static constexpr int kLimit = 131070;

  WorkQueue() = default;
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Appends `sock`; false (logged) when the queue is full or out of memory.
  // Wakes a sleeping worker at once, or, with `wake_later`, sets it to
  // whether Notify() must follow.
  bool Add(int sock, bool* wake_later = nullptr);
  // Wakes one sleeping worker.
  void Notify() { ready_.notify_one(); }
  // The oldest entry, or 0 when the queue is empty.
  int Pop();
  // The oldest entry, waiting for one; 0 once Wake() has been called.
  int Wait();
  // The oldest entry, waiting up to `timeout_ms` for one; 0 on timeout or
  // once Wake() has been called.
  int WaitFor(int timeout_ms);
  // Ends every current and future Wait() (engine stop).
  void Wake();
  // Re-arms Wait() for the next engine start.
  void Reset();
  int Count() const;

 private:
  int PopLocked();

  mutable std::mutex lock_;
  std::condition_variable ready_;
  tagKList* head_ = nullptr;
  tagKList* tail_ = nullptr;
  int count_ = 0;
  int waiters_ = 0;
  bool woken_ = false;
};
