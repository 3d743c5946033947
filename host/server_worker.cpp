#include "host/server_worker.h"

#include <chrono>

#include "config/setting_values.h"
#include "foundation/diag_log.h"

ServerWorker::ServerWorker(SettingsStore store) : store_(std::move(store)) {}

ServerWorker::~ServerWorker() {
  RequestStop();
}

bool ServerWorker::Run(std::string* error) {
  if (running_) return true;
  if (thread_.joinable()) thread_.join();  // a worker that stopped on its own
  state_word_ = kRunning;
  server_ = std::make_unique<Server>(store_);
  if (relaunch_handler_) server_->SetRelaunchHandler(relaunch_handler_);
  // The start handshake: the worker sets `reported` once the server has
  // started or failed, and Run waits for it.
  std::atomic<bool> reported{false};
  std::string reason;
  thread_ = std::thread(&ServerWorker::Work, this, &reason, &reported);
  reported.wait(false);
  if (state_word_ < 0) {
    thread_.join();
    server_.reset();
    WriteInt(store_, "RunError", kRunErrorStartFailed);
    // The console's state line shows the reason beside the failure.
    WriteText(store_, "RunErrorText", reason);
    WriteLog(kLogError, "Service start failed, use port:%d", ReadInt(store_, "ListenPort"));
    last_error_ = reason;
    if (error) *error = reason;
    return false;
  }
  WriteInt(store_, "RunError", 0);
  last_error_.clear();
  if (!ReadText(store_, "RunErrorText").empty()) WriteText(store_, "RunErrorText", "");
  return true;
}

void ServerWorker::Work(std::string* error, std::atomic<bool>* reported) {
  if (!server_->Start(error)) {
    state_word_ = kStartFailed;
    reported->store(true);
    reported->notify_one();
    return;
  }
  port_ = server_->Port();
  running_ = true;
  reported->store(true);
  reported->notify_one();
  // After the report Run's locals are gone: only members from here on.
  using namespace std::chrono;
  auto last_poll = steady_clock::now();
  while (state_word_ == kRunning) {
    std::this_thread::sleep_for(milliseconds(10));
    if (steady_clock::now() - last_poll >= seconds(1)) {
      server_->Poll();
      last_poll = steady_clock::now();
    }
  }
  server_->Stop();
  port_ = 0;
  running_ = false;
}

void ServerWorker::RequestStop() {
  if (!thread_.joinable()) return;
  state_word_ = kStopRequested;
  thread_.join();
  server_.reset();
}
