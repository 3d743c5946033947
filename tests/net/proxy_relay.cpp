/*
 * Test helpers that let a test connect from a chosen loopback address and stand in for a load
 * balancer. Start binds a listening socket to a free loopback port and starts AcceptLoop, which
 * starts one Relay thread per accepted client and stores it in relays_ under lock_. Each Relay
 * connects to the server from balancer_address_, sends a PROXY v2 header naming the client's
 * address and port, then copies bytes both ways until either side closes or running_ is cleared.
 * The destructor clears running_ and joins the accept thread before the relay threads, so no
 * thread is added to relays_ while they are being joined.
 */
#include "proxy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy_v2_bytes.h"

namespace {

constexpr int kPollMs = 100;

// Loops because send may accept only part of the buffer; MSG_NOSIGNAL makes a peer that has gone
// away fail the send instead of raising SIGPIPE.
bool SendAll(int sock, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t sent = send(sock, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    n -= size_t(sent);
  }
  return true;
}

}  // namespace

int ConnectFrom(const std::string& source, uint16_t port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = proxy_v2::Address(source);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed bind or connect the socket is closed here, so callers only ever own a descriptor
  // that is connected.
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(sock, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

ProxyRelay::ProxyRelay(uint16_t server_port, std::string balancer_address)
    : server_port_(server_port), balancer_address_(std::move(balancer_address)) {}

ProxyRelay::~ProxyRelay() {
  // Clearing running_ first lets each loop end within one poll period of kPollMs, 100 ms, so the
  // joins below return.
  running_ = false;
  if (accept_thread_.joinable()) accept_thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  for (std::thread& t : relays_) t.join();
  if (listen_sock_ >= 0) close(listen_sock_);
}

bool ProxyRelay::Start() {
  listen_sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel choose a free port, and getsockname then reads which one was
  // chosen into port_.
  if (listen_sock_ < 0 || bind(listen_sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_sock_, 64) != 0 ||
      getsockname(listen_sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return false;
  port_ = ntohs(addr.sin_port);
  running_ = true;
  accept_thread_ = std::thread(&ProxyRelay::AcceptLoop, this);
  return true;
}

void ProxyRelay::AcceptLoop() {
  while (running_) {
    pollfd ready{listen_sock_, POLLIN, 0};
    // The timeout makes the loop check running_ again every 100 ms even when no client connects.
    if (poll(&ready, 1, kPollMs) <= 0) continue;
    const int client = accept4(listen_sock_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> guard(lock_);
    relays_.emplace_back(&ProxyRelay::Relay, this, client);
  }
}

void ProxyRelay::Relay(int client) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  getpeername(client, reinterpret_cast<sockaddr*>(&from), &len);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  const int server = ConnectFrom(balancer_address_, server_port_);
  const proxy_v2::Bytes header = proxy_v2::ProxyIpv4(text, ntohs(from.sin_port), server_port_);
  if (server >= 0 && SendAll(server, header.data(), header.size())) {
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    uint8_t buf[16384];
    bool open = true;
    while (open && running_) {
      if (poll(ends, 2, kPollMs) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!ends[i].revents) continue;
        const ssize_t got = recv(ends[i].fd, buf, sizeof buf, 0);
        // A recv of 0 (orderly close) or an error, or a failed forward, ends the relay for both
        // directions; both sockets are then closed below.
        open = got > 0 && SendAll(ends[1 - i].fd, buf, size_t(got));
      }
    }
  }
  if (server >= 0) close(server);
  close(client);
}
