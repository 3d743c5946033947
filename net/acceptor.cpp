/*
 * Runs a listening socket on its own thread. Start stores the callback, configures the caps and
 * starts Run, which binds and listens, publishes the socket in listen_sock_ and hands each
 * accepted socket to on_accept_. StopListening zeroes listen_sock_ and shuts the socket down,
 * which ends the loop; Run then closes the socket itself. AcceptFailed keeps the loop going after
 * errors and refuses waiting peers at the descriptor limit through reserve_fd_.
 */
#include "net/acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "foundation/diag_log.h"
#include "foundation/ipv4.h"

namespace {

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Steady clock, so wall-clock changes do not upset the once-a-second log limit.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The thread is stopped and joined before reserve_fd_ is closed, because AcceptFailed on that
// thread closes and reopens it.
Acceptor::~Acceptor() {
  StopListening();
  Join();
  if (reserve_fd_ >= 0) close(reserve_fd_);
}

// SO_REUSEADDR is set before bind so a port still holding old connections can be bound again. A
// failed bind is retried on the same socket, `attempts` times, 100 ms apart: Run passes 3, about
// 300 ms in all. With attempts of 0 or less, -2 is returned without a bind.
int Acceptor::CreateListenSocket(uint16_t port, int attempts, uint32_t address) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    WriteLog(kLogError, "Error,socket create failed");
    return -1;
  }
  int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    WriteLog(kLogError, "Error,setsockopt failed");
    close(sock);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  addr.sin_port = htons(port);
  for (int i = 0; i < attempts; ++i) {
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return sock;
    SleepMs(100);
  }
  close(sock);
  return -2;
}

bool Acceptor::Start(uint16_t port, OnAccept on_accept) {
  port_ = port;
  listen_error_ = 0;
  on_accept_ = std::move(on_accept);
  caps_.Configure();
  print_accepts_ = isatty(STDOUT_FILENO) == 1;
  if (reserve_fd_ < 0) reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // alive_ is set before the thread starts so the wait below does not end at once. It polls every
  // 10 ms, 50 times (about 500 ms), and stops early when Run clears alive_ after storing
  // listen_error_.
  alive_ = 1;
  thread_ = std::thread(&Acceptor::Run, this);
  for (int i = 0; i < 50 && !Listening(); ++i) {
    if (!alive_.load()) break;
    SleepMs(10);
  }
  return Listening();
}

void Acceptor::StopListening() {
  // exchange hands the socket number to one caller only; a later call reads 0 and does nothing.
  int sock = listen_sock_.exchange(0);
  // shutdown wakes the accept call; the accept thread closes the socket
  // itself, so its number cannot be reused while the call may still use it.
  if (sock > 0) shutdown(sock, SHUT_RDWR);
}

void Acceptor::Join() {
  if (thread_.joinable()) thread_.join();
}

bool Acceptor::Admit(int sock, uint32_t peer, bool addressed) {
  if (!(addressed ? caps_.Admit(peer) : caps_.AdmitUnaddressed())) return false;
  if (print_accepts_)
    printf("connect from %s,fd=%d,TotalCnt=%d...\n", FormatIpv4(peer).c_str(), sock, caps_.Count());
  return true;
}

void Acceptor::Run() {
  alive_ = 1;
  int sock = CreateListenSocket(port_, 3, limits_.listen_address);
  if (sock < 0) {
    listen_error_ = sock;
    alive_ = 0;
    return;
  }
  // Each failure path sets listen_error_ before clearing alive_, so Start sees the error once it
  // sees the thread gone.
  if (listen(sock, 1024) != 0) {
    listen_error_ = -2;
    close(sock);
    alive_ = 0;
    return;
  }
  WriteLog(kLogInfo, "waitting connections...");
  // The release store pairs with the acquire in Listening, so a thread that sees Listening also
  // sees the writes made before it.
  listen_sock_.store(sock, std::memory_order_release);

  while (Listening()) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int client = accept4(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      // After StopListening the shutdown makes accept fail; testing Listening first keeps that
      // expected failure out of AcceptFailed.
      if (!Listening()) break;
      int err = errno;
      // A peer that gave up before it was accepted is not a failure.
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
      AcceptFailed(sock, err);
      continue;
    }
    // From here the callback owns the client socket, including closing it when Admit refuses it.
    on_accept_(client, peer.sin_addr.s_addr);
  }
  close(sock);
  alive_ = 0;
  WriteLog(kLogError, "AcceptThread,thread exit");
}

void Acceptor::AcceptFailed(int listen_sock, int err) {
  const bool out_of_descriptors = err == EMFILE || err == ENFILE;
  const bool use_reserve = out_of_descriptors && reserve_fd_ >= 0;
  // Free one descriptor first: the log line needs one to open its file.
  if (use_reserve) {
    close(reserve_fd_);
    reserve_fd_ = -1;
  }
  // For example, failures at 1000, 1200, 1500 and 2100 ms: the first logs "not logged=0", the next
  // two only count, and 2100 logs "not logged=2".
  int64_t now = NowMs();
  if (now - last_log_ms_ >= 1000) {
    WriteLog(kLogError, "Error,accept failed,%d,errno=%d,not logged=%d", listen_sock, err,
             failures_unlogged_);
    last_log_ms_ = now;
    failures_unlogged_ = 0;
  } else {
    ++failures_unlogged_;
  }
  if (use_reserve) {
    // Take the waiting peer off the backlog and refuse it, so that it is not
    // retried forever, then take the reserve back.
    int refused = accept4(listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (refused >= 0) close(refused);
    reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  } else {
    // At the limit without a reserve, the loop backs off 10 ms and tries to reopen the reserve;
    // other errors back off 100 ms.
    SleepMs(out_of_descriptors ? 10 : 100);
    if (reserve_fd_ < 0) reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
}
