// Server: the server worker's start and stop sequence.
//
// Start loads the settings and starts the network engine on ListenPort;
// Stop shuts the components down in order. Owns the run log and the engine
// for the life of the server. Start and Stop are called from one thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/run_log.h"
#include "foundation/settings_store.h"
#include "net/ks_commu.h"

class Server {
 public:
  explicit Server(SettingsStore store);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // False with a one-line reason in *error when a component cannot start.
  bool Start(std::string* error);
  void Stop();

  uint16_t Port() const { return engine_.Port(); }
  RunLog& Log() { return run_log_; }
  KsCommu& Engine() { return engine_; }

 private:
  SettingsStore store_;
  RunLog run_log_;
  KsCommu engine_;
  bool running_ = false;
};
