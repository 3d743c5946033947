#include "host/metrics_server.h"

#include <httplib.h>

#include <chrono>

namespace {

// Far longer than a thread takes to start; the page is not worth a hang.
constexpr int kStartWaitMs = 2000;

}  // namespace

MetricsServer::MetricsServer(std::function<ServerFigures()> figures) : figures_(std::move(figures)) {}

MetricsServer::~MetricsServer() {
  Stop();
}

bool MetricsServer::Start(uint16_t port) {
  Stop();
  http_ = std::make_unique<httplib::Server>();
  http_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(MetricsText(figures_()), "text/plain; version=0.0.4; charset=utf-8");
  });
  if (!http_->bind_to_port("127.0.0.1", port)) {
    http_.reset();
    return false;
  }
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // stop() does nothing until the thread has entered its accept loop: a
  // stop right after the start would otherwise wait for ever on the join.
  for (int waited_ms = 0; !http_->is_running() && waited_ms < kStartWaitMs; ++waited_ms)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void MetricsServer::Stop() {
  if (!http_) return;
  http_->stop();
  if (thread_.joinable()) thread_.join();
  http_.reset();
}
