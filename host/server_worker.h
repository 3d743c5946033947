// ServerWorker: the server on a worker thread of its own, with the state
// word and start handshake that both the service and the console's
// application mode use.
//
// Run starts the worker, which starts the server and reports the result
// back before Run returns; the worker then looks at the state word every
// 10 ms and lets the server reload the allow list about once a second,
// until RequestStop. Run writes `RunError` (0 started, -100 failed).
// Run, RequestStop and the destructor are called from one controlling
// thread; Running and StateWord may be read from any thread.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/settings_store.h"
#include "host/server.h"

class ServerWorker {
 public:
  // The state word.
  static constexpr int kRunning = 0;
  static constexpr int kStopRequested = 1;
  static constexpr int kStartFailed = -1;
  static constexpr int kRunErrorStartFailed = -100;

  explicit ServerWorker(SettingsStore store);
  ~ServerWorker();
  ServerWorker(const ServerWorker&) = delete;
  ServerWorker& operator=(const ServerWorker&) = delete;

  // Starts the server on the worker thread and waits for its start report.
  // False with the reason in *error when it failed; a server already
  // running here counts as started.
  bool Run(std::string* error);
  // Sets the state word to "stop" and waits until the server has stopped.
  void RequestStop();

  bool Running() const { return running_.load(); }
  int StateWord() const { return state_word_.load(); }
  // The listening port while running, else 0.
  uint16_t Port() const { return port_.load(); }
  // Why the last Run failed; empty after a start that succeeded.
  const std::string& LastError() const { return last_error_; }
  // The running server, or null. Call from the controlling thread: the
  // pointer is good until its next Run or RequestStop.
  Server* RunningServer() { return running_ ? server_.get() : nullptr; }
  // What the server's program upgrade does to restart (see Server).
  void SetRelaunchHandler(std::function<void()> handler) { relaunch_handler_ = std::move(handler); }

 private:
  void Work(std::string* error, std::atomic<bool>* reported);

  SettingsStore store_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<int> state_word_{kRunning};
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};
  std::function<void()> relaunch_handler_;
  std::string last_error_;
};
