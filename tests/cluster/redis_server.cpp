/*
 * Starts a throwaway redis-server child on a free loopback port in its own temporary folder, waits
 * until it accepts connections, and in the destructor kills and reaps it before removing the
 * folder.
 */
#include "redis_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cluster/redis_client.h"

namespace {

// Binds to port 0 so the kernel picks an unused port, reads it back and closes the socket, leaving
// the port for redis-server to bind.
uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string FindRedisServer() {
  for (const char* path : {"/usr/bin/redis-server", "/usr/local/bin/redis-server", "/usr/sbin/redis-server"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

}  // namespace

RedisServer::~RedisServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool RedisServer::Start(std::string* error) {
  const std::string binary = FindRedisServer();
  if (binary.empty()) {
    *error = "redis-server is not installed (scripts/install-deps.sh installs it)";
    return false;
  }
  char tmpl[] = "/tmp/kmap-redis-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *error = "no temporary folder";
    return false;
  }
  dir_ = tmpl;
  port_ = FreeLoopbackPort();
  const std::string port_text = std::to_string(port_);
  pid_ = fork();
  // Child: runs redis-server with saving and the append-only file off, so nothing outlives the
  // folder; 127 is the exit status if exec fails.
  if (pid_ == 0) {
    execl(binary.c_str(), binary.c_str(), "--port", port_text.c_str(), "--bind", "127.0.0.1", "--save", "",
          "--appendonly", "no", "--dir", dir_.c_str(), "--logfile", (dir_ + "/redis.log").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  RedisClient probe(RedisEndpoint{"127.0.0.1", port_}, std::chrono::milliseconds(500));
  // Up to 100 connection attempts 50 ms apart; after the last failure `error` holds that attempt's
  // cause.
  for (int i = 0; i < 100; ++i) {
    if (probe.Connect(error)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
