/*
 * A bounded FIFO of socket numbers. It is a singly linked list under one mutex, with a condition
 * variable for the worker threads. Add appends a node and signals only when a worker is asleep.
 * Pop, Wait and WaitFor take entries from the head through PopLocked. Wake sets a flag that ends
 * every wait; the flag stays set until Reset clears it. Nodes come from KmMalloc and go back
 * through KmFree.
 */
#include "net/work_queue.h"

#include <chrono>

#include "foundation/alloc.h"
#include "foundation/diag_log.h"

// Entries still queued at destruction, for example those left after Wake, are freed here.
WorkQueue::~WorkQueue() {
  while (head_) {
    tagKList* next = head_->next;
    KmFree(head_);
    head_ = next;
  }
}

bool WorkQueue::Add(int sock, bool* wake_later) {
  // The node is allocated before the lock is taken, so the allocator never runs under the queue
  // lock.
  auto* node = static_cast<tagKList*>(KmMalloc(sizeof(tagKList)));
  if (!node) {
    WriteLog(kLogError, "KsCommu::AddEvent,Error,new tagKList");
    return false;
  }
  node->next = nullptr;
  node->sock = sock;
  bool wake;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (count_ > kLimit) {
      KmFree(node);
      WriteLog(kLogError, "KsCommu::AddEvent,Error,pol->nList>KM_CLIENT_HASH_SIZE*2");
      return false;
    }
    if (tail_)
      tail_->next = node;
    else
      head_ = node;
    tail_ = node;
    ++count_;
    // The waiter count is read under the lock, so a worker that is about to sleep is either
    // counted or will find the new entry when it checks the list.
    wake = waiters_ > 0;
  }
  // Only a sleeping worker needs the system call; a busy one finds the entry.
  if (wake_later)
    *wake_later = wake;
  else if (wake)
    ready_.notify_one();
  return true;
}

int WorkQueue::PopLocked() {
  tagKList* node = head_;
  if (!node) return 0;
  head_ = node->next;
  if (!head_) tail_ = nullptr;
  --count_;
  int sock = node->sock;
  KmFree(node);
  return sock;
}

int WorkQueue::Pop() {
  std::lock_guard<std::mutex> guard(lock_);
  return PopLocked();
}

int WorkQueue::Wait() {
  std::unique_lock<std::mutex> guard(lock_);
  // The loop re-checks after each wakeup, so spurious or shared wakeups do not return early.
  // waiters_ tells Add whether a notify is needed.
  while (!head_ && !woken_) {
    ++waiters_;
    ready_.wait(guard);
    --waiters_;
  }
  // Once woken, Wait returns 0 even when entries remain queued.
  return woken_ ? 0 : PopLocked();
}

int WorkQueue::WaitFor(int timeout_ms) {
  std::unique_lock<std::mutex> guard(lock_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!head_ && !woken_) {
    ++waiters_;
    bool timed_out = ready_.wait_until(guard, deadline) == std::cv_status::timeout;
    --waiters_;
    // After a timeout the loop exits; the line below still takes an entry if one arrived at the
    // last moment.
    if (timed_out) break;
  }
  return woken_ || !head_ ? 0 : PopLocked();
}

void WorkQueue::Wake() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    woken_ = true;
  }
  // The notify runs after the lock is released, so the woken workers do not block at once on the
  // mutex.
  ready_.notify_all();
}

void WorkQueue::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  woken_ = false;
}

int WorkQueue::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}
