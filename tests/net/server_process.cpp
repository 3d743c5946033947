/*
 * Runs the server binary as a child process for tests and reads its state from outside. The
 * constructor makes a private temporary folder. Spawn writes a settings file there, forks, sends
 * the child's output to files in that folder and execs the binary. Start and RunToExit build on
 * Spawn, and Stop, WaitForExit and the destructor reap the child. pid_ holds the live child or -1,
 * and exit_code_ keeps the code of a child reaped by Start, RunToExit or WaitForExit. The readers
 * take the logs from the folder and the memory, descriptor and socket figures from /proc, so they
 * need Linux and a running child.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/settings_codec.h"
#include "tests/foundation/wait_until.h"

namespace {

// A file that is missing yields an empty string, so the log readers return "" until the server has
// written something.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Start uses this to poll whether the server accepts yet. The connection is closed at once, but
// the server may still count it for a moment.
bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

ServerProcess::ServerProcess() {
  char pattern[] = "/tmp/kmap-net-XXXXXX";
  // mkdtemp replaces the XXXXXX with unique characters and creates the folder. Every later path is
  // built under it.
  dir_ = mkdtemp(pattern);
}

ServerProcess::~ServerProcess() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

uint16_t ServerProcess::FreePort() {
  // The server listens on every address, so the port must be free on all of
  // them, not only on loopback.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. Once the
  // socket is closed, anyone can take that port, so Start retries.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool ServerProcess::Start(uint16_t port) {
  // A free port may be taken by another process (often as the local port of
  // an outgoing connection) before the server binds it: with no port asked
  // for, a start that fails for that reason is tried again on another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Spawn(port);
    // Listening, or gone: whichever comes first.
    bool listening = false;
    // Each poll first reaps a child that has already ended and only then tries to connect. The
    // wait ends on either, and `listening` tells them apart afterwards.
    WaitUntil(
        [&] {
          int status;
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A child ended by a signal is reported as 128 plus the signal number, so SIGTERM (15)
            // gives 143.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
          }
          return listening = CanConnect(port_);
        },
        std::chrono::milliseconds(10000));
    if (listening) return true;
    // The child is still running but did not accept within ten seconds; it is left for Stop or the
    // destructor.
    if (pid_ > 0) return false;
    // Another try on a new free port is made only when the child chose its own port and reported
    // the address as in use.
    if (port != 0 || Stderr().find("the address is in use") == std::string::npos) return false;
  }
  return false;
}

int ServerProcess::RunToExit(uint16_t port) {
  Spawn(port);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

void ServerProcess::Spawn(uint16_t port) {
  port_ = port ? port : FreePort();
  std::string settings = dir_ + "/settings.json";
  const std::string password =
      admin_password_.empty() ? std::string() : ", \"LoginPwd\": \"" + DigestPassword(admin_password_) + "\"";
  // Members from AddSettings come after the fixture's own keys, each already preceded by a comma.
  std::ofstream(settings) << "{\"ListenPort\": " << port_ << ", \"LogPath\": \"" << dir_ << "/run.log\""
                          << ", \"AttaTmpPath\": \"" << dir_ << "/atta_tmp\""
                          << ", \"AdminPasswordFile\": \"" << AdminPasswordFile() << "\"" << password
                          << extra_settings_ << "}\n";
  std::string diag = dir_ + "/diag.txt", out = dir_ + "/stdout.txt", err = dir_ + "/stderr.txt";
  pid_ = fork();
  if (pid_ == 0) {
    setenv("KMAP_DIAG_LOG", diag.c_str(), 1);
    setenv("KMAP_USER_SETTINGS", (dir_ + "/user.json").c_str(), 1);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Both the soft and the hard limit are set, so the server cannot raise its descriptor limit
    // above the test's value.
    if (descriptor_limit_ > 0) {
      rlimit limit{rlim_t(descriptor_limit_), rlim_t(descriptor_limit_)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char*> argv{binary_.data()};
    for (std::string& word : command_) argv.push_back(word.data());
    // The list ends with the null pointer that execv needs. By default it reads KMAP_BINARY run
    // --settings DIR/settings.json.
    argv.insert(argv.end(), {const_cast<char*>("--settings"), settings.data(), nullptr});
    execv(binary_.c_str(), argv.data());
    // This line is reached only when execv fails, and 127 then becomes the exit code.
    _exit(127);
  }
}

int ServerProcess::WaitForExit(int timeout_ms) {
  // A child that was already reaped still reports its stored code. The -1 below means the child
  // was still running at the timeout.
  if (pid_ <= 0) return exit_code_;
  const bool exited = WaitUntil(
      [&] {
        int status;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      std::chrono::milliseconds(timeout_ms));
  return exited ? exit_code_ : -1;
}

int ServerProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // Unlike the other paths that reap the child, this one does not store the code in exit_code_.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ServerProcess::DiagLog() const {
  return ReadFile(dir_ + "/diag.txt");
}
std::string ServerProcess::RunLog() const {
  return ReadFile(dir_ + "/run.log");
}
std::string ServerProcess::Stdout() const {
  return ReadFile(dir_ + "/stdout.txt");
}

long ServerProcess::DataKb() const {
  // The line reads like "VmData:   5120 kB". stol skips the spaces after the label and stops at "
  // kB". When there is no child, pid_ is -1, the path names no process, and the result is -1.
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmData:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

int ServerProcess::OpenDescriptors() const {
  int n = 0;
  std::error_code ec;
  // If the folder cannot be read, the loop ends with the count so far.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::vector<ServerProcess::ServerSide> ServerProcess::HeldConnections() const {
  // States of a connection the server still holds: established, half-open
  // in the backlog, closed by the peer only.
  constexpr int kEstablished = 0x01, kSynReceived = 0x03, kCloseWait = 0x08;
  std::vector<ServerSide> held;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const size_t colon = local.find(':');
    // The local port is the hexadecimal after the colon, for example 1F90 for port 8080. The
    // listening socket has state 0x0A and is dropped by the next check.
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port_) continue;
    const int st = std::stoi(state, nullptr, 16);
    if (st != kEstablished && st != kSynReceived && st != kCloseWait) continue;
    // "tx_queue:rx_queue", both hexadecimal.
    held.push_back({st, std::stol(queues.substr(queues.find(':') + 1), nullptr, 16)});
  }
  return held;
}

std::string ServerProcess::Stderr() const {
  return ReadFile(dir_ + "/stderr.txt");
}

bool ServerProcess::WaitForDiagLine(const std::string& text, int timeout_ms, size_t from) const {
  return WaitUntil(
      [&] {
        std::string log = DiagLog();
        // The whole log is read on every poll. Text before byte `from` is skipped, so a line from
        // an earlier action cannot satisfy the wait.
        return log.size() > from && log.find(text, from) != std::string::npos;
      },
      std::chrono::milliseconds(timeout_ms));
}

long ServerProcess::RssKb() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
