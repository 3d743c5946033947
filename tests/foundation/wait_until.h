// Waiting for a condition with a deadline, for tests that wait on another
// thread or process: the wait ends as soon as the condition holds, so a fast
// machine does not sleep for nothing and a slow one is given its time.
#pragma once
#include <chrono>
#include <thread>

// Asks `condition` every `step` until it holds or `limit` has passed on the
// steady clock; returns whether it held.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(step);
  }
  return true;
}
