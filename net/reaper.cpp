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
  slots_.ForEachConnection([this] { return running_(); },
                           [&](Connection* connection) {
                             uint32_t limit = connection->PastLogin() ? limits_.idle_seconds
                                                                      : limits_.prelogin_idle_seconds;
                             if (int64_t{now} - connection->LastRecvTime() > limit) connection->Close();
                           });
}

void Reaper::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (running_()) {
    guard.unlock();
    Pass(static_cast<uint32_t>(time(nullptr)));
    guard.lock();
    stop_signal_.wait_for(guard, std::chrono::milliseconds(500), [this] { return !running_(); });
  }
  guard.unlock();
  WriteLog(kLogError, "ManagerThread,thread exit");
}
