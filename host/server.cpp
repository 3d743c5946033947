#include "host/server.h"

#include "session/ks_connect.h"

Server::Server(SettingsStore store)
    : store_(std::move(store)),
      run_log_(LoadRunLogSettings(store_)),
      engine_([] { return new KsConnect(); }) {}

Server::~Server() {
  Stop();
}

bool Server::Start(std::string* error) {
  int32_t stored = store_.GetInt("ListenPort", KsCommu::kDefaultPort);
  uint16_t port = stored > 0 && stored <= 65535 ? uint16_t(stored) : KsCommu::kDefaultPort;
  if (!engine_.Start(port)) {
    *error = engine_.ListenError() == -2
                 ? "cannot listen on port " + std::to_string(port) + ": the address is in use"
                 : "cannot create the listening socket on port " + std::to_string(port);
    return false;
  }
  running_ = true;
  run_log_.Write("KMapService start");
  return true;
}

void Server::Stop() {
  if (!running_) return;
  running_ = false;
  // The listening socket first; the accept thread then closes every
  // connection on its way out.
  engine_.Stop();
  run_log_.Write("KMapService stop");
}
