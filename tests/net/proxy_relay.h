// ProxyRelay: a load balancer in miniature for the server-process tests.
//
// It listens on a free loopback port. For each client it accepts it opens a
// connection to the server from `balancer_address` (a loopback address such
// as 127.0.0.2, listed in the server's ProxyProtocolFrom or not), writes the
// PROXY v2 header naming the client's own address and port, as HAProxy's
// send-proxy-v2 does, and then relays the bytes both ways until either side
// closes. Clients choose the address they come from with
// KmClient::SetSourceAddress, so two clients behind one relay can come from
// two addresses.
//
// Thread rule: one accept thread and one thread per relayed connection; the
// destructor stops and joins them all.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A connection to 127.0.0.1:`port` from the loopback address `source`
// (127.0.0.2 and so on: a balancer, a client, anyone); -1 on failure.
int ConnectFrom(const std::string& source, uint16_t port);

class ProxyRelay {
 public:
  ProxyRelay(uint16_t server_port, std::string balancer_address);
  ~ProxyRelay();
  ProxyRelay(const ProxyRelay&) = delete;
  ProxyRelay& operator=(const ProxyRelay&) = delete;

  // Starts listening; false when no socket could be made.
  bool Start();
  uint16_t port() const { return port_; }

 private:
  void AcceptLoop();
  void Relay(int client);

  const uint16_t server_port_;
  const std::string balancer_address_;
  int listen_sock_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::thread accept_thread_;
  std::mutex lock_;
  std::vector<std::thread> relays_;  // guarded by lock_
};
