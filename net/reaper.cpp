/*
 * Runs a thread that walks the slot table every 500 ms and closes connections idle past their
 * limit. Start stores the running predicate and starts Run; Stop wakes the sleep and joins, so
 * running() must already be false when it is called.
 */
#include "net/reaper.h"

#include <chrono>
#include <ctime>

#include "foundation/diag_log.h"
#include "net/connection.h"
#include "net/slot_table.h"

void Reaper::Start(std::function<bool()> running) {
  running_ = std::move(running);
  thread_ = std::thread(&Reaper::Run, this);
}

void Reaper::Stop() {
  { std::lock_guard<std::mutex> guard(lock_); }
  stop_signal_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Reaper::Pass(uint32_t now) {
  // The first callable lets ForEachConnection stop the walk once running() turns false.
  slots_.ForEachConnection([this] { return running_(); },
                           [&](Connection* connection) { ReapIfIdle(connection, now); });
}

void Reaper::ReapIfIdle(Connection* connection, uint32_t now) {
  // A load balancer's connection whose PROXY header has not come is before
  // login, whatever the connection's own state says; its idle time runs
  // from the accept.
  const bool awaiting_header = connection->AwaitingProxyHeader();
  const bool past_login = connection->PastLogin() && !awaiting_header;
  const uint32_t limit = past_login ? limits_.idle_seconds : limits_.prelogin_idle_seconds;
  // Widened to 64 bits so a receive time later than now gives a negative difference and no close.
  // Example: limit 60, last receive at 1000: now 1060 keeps the connection, 1061 closes it.
  if (int64_t{now} - connection->Inbound().LastRecvTime() <= limit) return;
  if (awaiting_header)
    WriteLog(kLogError, "Error,PROXY header from %s,not complete within the pre-login limit",
             connection->PeerText().c_str());
  connection->Close();
}

void Reaper::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (running_()) {
    guard.unlock();
    // The pass runs without lock_, so Stop is not held up for a whole walk.
    Pass(static_cast<uint32_t>(time(nullptr)));
    guard.lock();
    stop_signal_.wait_for(guard, std::chrono::milliseconds(500), [this] { return !running_(); });
  }
  guard.unlock();
  WriteLog(kLogError, "ManagerThread,thread exit");
}
