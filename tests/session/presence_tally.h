// Tallying the presence notices (732) a console receives.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "client/km_client.h"
#include "protocol/command_codes.h"

// The presence notices one console receives, per user, read on a thread of
// its own for as long as the object lives. With `keep_alive_ms` the thread
// also sends a time query that often, for servers with a short idle limit.
class PresenceTally {
 public:
  explicit PresenceTally(KmClient* console, int keep_alive_ms = 0)
      : keep_alive_ms_(keep_alive_ms), thread_([this, console] { Read(console); }) {}
  ~PresenceTally() {
    stop_ = true;
    thread_.join();
  }
  int Online(int64_t id) { return Count(id).online; }
  int Offline(int64_t id) { return Count(id).offline; }
  // Waits until user `id` has had `count` online notices; false on timeout.
  bool WaitOnline(int64_t id, int count, int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return counts_[id].online >= count; });
  }
  // Waits until user `id` has had `count` offline notices; false on timeout.
  bool WaitOffline(int64_t id, int count, int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return counts_[id].offline >= count; });
  }
  // Waits until every user in [first, first + n) has as many offline notices
  // as online ones; false on timeout.
  bool WaitBalanced(int64_t first, int n, int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
      for (int64_t id = first; id < first + n; ++id)
        if (counts_[id].online != counts_[id].offline) return false;
      return true;
    });
  }

 private:
  struct Counts {
    int online = 0;
    int offline = 0;
  };
  Counts Count(int64_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    return counts_[id];
  }
  void Read(KmClient* console) {
    auto last_ping = std::chrono::steady_clock::now();
    while (!stop_) {
      if (keep_alive_ms_ &&
          std::chrono::steady_clock::now() - last_ping > std::chrono::milliseconds(keep_alive_ms_)) {
        console->Send(CMD_GET_TIME, 0);
        last_ping = std::chrono::steady_clock::now();
      }
      auto notice = console->ReceiveCmd(CMD_PRESENCE, 50);
      if (!notice) {
        if (console->LastStatus() != KmClient::Status::kTimeout) return;
        continue;
      }
      int64_t id;
      std::memcpy(&id, notice->body.data(), sizeof id);
      {
        std::lock_guard<std::mutex> hold(lock_);
        (notice->body[8] ? counts_[id].online : counts_[id].offline)++;
      }
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<int64_t, Counts> counts_;
  std::atomic<bool> stop_{false};
  const int keep_alive_ms_;
  std::thread thread_;
};
