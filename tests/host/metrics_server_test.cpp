// The /metrics page's own server: a stop right after the start ends it.
#include "host/metrics_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A server stopped by SIGTERM just after its start used to hang here about
// one time in two: the stop came before the page's thread listened.
TEST(MetricsServer, StopsRightAfterItStarted) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    // Left to leak if its stop hangs: the hung thread still uses it.
    auto* server = new MetricsServer([] { return ServerFigures{}; });
    const uint16_t port = FreeLoopbackPort();
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    // Started and stopped on a thread of its own, so that a hang fails the test.
    std::thread([server, stopped, port] {
      if (server->Start(port)) server->Stop();
      stopped->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "attempt " << attempt;
    delete server;
  }
}

}  // namespace
