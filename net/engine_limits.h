// EngineLimits: the network engine's settings, read by the server at start.
//
// The engine keeps one copy; its parts (acceptor, connection caps, poller,
// reaper) read it by reference. Changed before Start only.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

struct EngineLimits {
  uint32_t idle_seconds = 200;          // reaper limit after login
  uint32_t prelogin_idle_seconds = 30;  // reaper limit before login
  // Connections in all; 0: the descriptor limit less the descriptor reserve,
  // and never more than the client table holds.
  int max_connections = 0;
  int max_per_address = 2048;   // connections from one IPv4 address
  int workers = 0;              // command workers; 0: one per usable core (UsableCores)
  uint32_t listen_address = 0;  // IPv4, network order; 0 (INADDR_ANY): every address
  // Load balancers whose connections start with a PROXY protocol v2 header
  // (IPv4, network order); empty: none, no connection carries one.
  std::vector<uint32_t> proxy_protocol_from;

  bool ExpectsProxyHeader(uint32_t peer) const {
    return std::find(proxy_protocol_from.begin(), proxy_protocol_from.end(), peer) !=
           proxy_protocol_from.end();
  }
};
