// MetricsServer: the /metrics page on 127.0.0.1, served by the server
// itself while it runs (setting `MetricsPort`; 0 means no page). It has a
// thread of its own and only reads the figures it is given.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "host/metrics_page.h"

namespace httplib {
class Server;
}

class MetricsServer {
 public:
  explicit MetricsServer(std::function<ServerFigures()> figures);
  ~MetricsServer();

  // Binds 127.0.0.1:port and serves on its own thread; false when the port
  // cannot be had.
  bool Start(uint16_t port);
  void Stop();

 private:
  std::function<ServerFigures()> figures_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
};
