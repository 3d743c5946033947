// A private redis-server for the cluster tests: no persistence, on a free
// loopback port, in a temporary folder of its own; stopped with the object.
// A machine without redis-server fails the test that needs it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

class RedisServer {
 public:
  RedisServer() = default;
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts it and waits until it answers; false with the cause in `error`.
  bool Start(std::string* error);
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
};
