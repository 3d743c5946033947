// Waiting in tests for something another thread or process does: the
// condition is checked until it holds or the deadline passes, so a test
// waits no longer than needed and its bound does not depend on how long
// each check takes.
#pragma once
#include <chrono>
#include <thread>

template <typename Ready>
bool WaitUntil(Ready ready, std::chrono::milliseconds deadline,
               std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(poll);
  }
}
