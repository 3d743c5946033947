// FailureNotice: the state of a write that may keep failing (a full disk),
// so that the operator is told once when it starts failing and once when it
// works again, never once per attempt. Failed attempts are counted for the
// metrics page. Relaxed atomics; safe from any thread.
#pragma once
#include <atomic>
#include <cstdint>

class FailureNotice {
 public:
  enum class Change { kNone, kStartedFailing, kCleared };

  // Records one attempt; says whether it changed the state (the caller then
  // tells the operator).
  Change Note(bool ok) {
    if (ok) return failing_.exchange(false) ? Change::kCleared : Change::kNone;
    failures_.fetch_add(1, std::memory_order_relaxed);
    return failing_.exchange(true) ? Change::kNone : Change::kStartedFailing;
  }

  uint64_t Failures() const { return failures_.load(std::memory_order_relaxed); }
  bool Failing() const { return failing_.load(); }

 private:
  std::atomic<uint64_t> failures_{0};
  std::atomic<bool> failing_{false};
};
