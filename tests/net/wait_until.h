// WaitUntil: a wait on a condition with a deadline, for tests that wait for
// another thread or process to get somewhere (instead of a fixed sleep).
#pragma once
#include <chrono>
#include <thread>

// Asks `condition` every `step` until it holds or `timeout` has passed on
// the steady clock; returns its last answer.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}
