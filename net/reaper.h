// Reaper: the thread that closes idle connections.
//
// Every 500 ms it visits the client table, one slot lock at a time, and
// closes each connection that has received nothing for more than its limit:
// idle_seconds after login, prelogin_idle_seconds before (times are whole
// seconds). A peer that never drains its replies ends here too, and so does
// a load balancer's connection whose PROXY header is not in within the
// pre-login limit (with a line in the diagnostic log).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "net/engine_limits.h"

class Connection;
class SlotTable;

class Reaper {
 public:
  Reaper(SlotTable& slots, const EngineLimits& limits) : slots_(slots), limits_(limits) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Starts the thread; it runs while `running()` holds. The controlling thread.
  void Start(std::function<bool()> running);
  // Ends the wait between passes (after `running()` turned false) and joins.
  void Stop();

 private:
  void Run();
  // One pass at time `now` (seconds), while `running()` holds.
  void Pass(uint32_t now);
  // Closes `connection` (its slot lock held) when idle beyond its limit.
  void ReapIfIdle(Connection* connection, uint32_t now);

  SlotTable& slots_;
  const EngineLimits& limits_;
  std::function<bool()> running_;
  std::mutex lock_;
  std::condition_variable stop_signal_;
  std::thread thread_;
};
