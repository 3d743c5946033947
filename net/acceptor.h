// Acceptor: the listening socket and the accept thread.
//
// The accept loop never ends on its own: at the descriptor limit it accepts
// into a reserve descriptor and closes at once (so the waiting peer is not
// retried for ever), other errors back off and retry, and failures are
// logged at most once a second. Each accepted socket (non-blocking,
// close-on-exec) goes to the OnAccept callback on the accept thread; the
// callback checks the caps (Admit) and owns the socket from then on.
//
// The engine is running while the listening socket is open (Listening);
// every engine thread runs while it is.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "net/connection_caps.h"
#include "net/engine_limits.h"

class Acceptor {
 public:
  using OnAccept = std::function<void(int sock, uint32_t peer_network_order)>;

  explicit Acceptor(const EngineLimits& limits) : limits_(limits), caps_(limits) {}
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Starts the accept thread on `port` and waits up to 500 ms for the
  // listening socket; false when it could not be made (see ListenError).
  // The controlling thread.
  bool Start(uint16_t port, OnAccept on_accept);
  // Closes the listening socket for the accept thread, which ends; Join
  // waits for it. Any thread; safe to call twice.
  void StopListening();
  // The controlling thread.
  void Join();
  // Any thread.
  bool Listening() const { return listen_sock_.load(std::memory_order_acquire) > 0; }
  // -1 socket or option failure, -2 every bind (or the listen) failed; 0
  // otherwise. Both read after Start has returned.
  int ListenError() const { return listen_error_; }
  uint16_t Port() const { return port_; }

  // Accept thread: counts a new connection against the caps (false: over a
  // cap, nothing counted) and, when standard output is a terminal, prints it.
  // Without `addressed` (a PROXY header will name the client) it is counted
  // in all only.
  bool Admit(int sock, uint32_t peer, bool addressed = true);
  // The caps and counts; safe from any thread.
  ConnectionCaps& caps() { return caps_; }
  const ConnectionCaps& caps() const { return caps_; }

  // Creates a listening IPv4 TCP socket bound to `address` (network order;
  // 0 is every address) on `port` with SO_REUSEADDR, retrying a failed bind
  // every 100 ms. Returns the socket, -1 (logged) on a socket or option
  // failure, -2 when every bind attempt failed.
  static int CreateListenSocket(uint16_t port, int attempts, uint32_t address = 0);

 private:
  void Run();
  // Accept failed with `err`: keeps the loop alive (reserve descriptor,
  // back-off) and logs at most once a second.
  void AcceptFailed(int listen_sock, int err);

  const EngineLimits& limits_;
  ConnectionCaps caps_;
  OnAccept on_accept_;
  std::atomic<int> listen_sock_{0};
  std::atomic<int> alive_{0};
  int listen_error_ = 0;
  uint16_t port_ = 0;
  bool print_accepts_ = false;  // standard output is a terminal
  int reserve_fd_ = -1;         // spent to accept and refuse at the descriptor limit
  int64_t last_log_ms_ = 0;
  int failures_unlogged_ = 0;
  std::thread thread_;
};
