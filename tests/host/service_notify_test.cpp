// The service role's readiness reports, read from a notification socket of
// the test's own, as systemd would read them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Reads one datagram, which holds one whole notification message. On an error or the ten-second
// receive timeout set below, recv returns -1 and the result is empty, so a missing report fails
// the comparison instead of blocking the test.
std::string Receive(int sock) {
  char buffer[512];
  ssize_t n = recv(sock, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, size_t(n)) : "";
}

TEST(ServiceRole, ReportsStartingReadyAndStopping) {
  // Named after the process id so concurrent runs keep apart; anything left by an earlier run is
  // removed first.
  const fs::path dir = fs::temp_directory_path() / ("kmap_notify_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string settings = (dir / "settings.json").string();
  // A port that was free a moment ago.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The zeroed address means any interface and port 0, so the kernel picks a free port, which
  // getsockname reads back.
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);
  close(probe);
  // No administrator password: the service makes one and writes it here.
  const fs::path password_file = dir / "admin-password";
  // With a chosen port of, say, 40000 the file reads {"ListenPort": 40000, "LogPath": "...",
  // "AdminPasswordFile": "..."}.
  std::ofstream(settings) << "{\"ListenPort\": " << port << ", \"LogPath\": \"" << (dir / "run.log").string()
                          << "\", \"AdminPasswordFile\": \"" << password_file.string() << "\"}";

  const std::string socket_path = (dir / "notify").string();
  int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  strncpy(local.sun_path, socket_path.c_str(), sizeof local.sun_path - 1);
  // Bound before the fork, so the socket exists before the service can send its first report.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  timeval timeout{10, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  pid_t child = fork();
  if (child == 0) {
    setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
    execl(KMAP_BINARY, KMAP_BINARY, "--service", "--settings", settings.c_str(), nullptr);
    // Reached only if execl fails; _exit skips the exit handlers and buffered output the child
    // copied from the parent.
    _exit(127);
  }
  EXPECT_EQ(Receive(sock), "STATUS=Starting the server");
  EXPECT_EQ(Receive(sock), "READY=1\nSTATUS=Running, listening on port " + std::to_string(port));
  EXPECT_TRUE(fs::is_regular_file(password_file));
  // SIGTERM is what the test expects to bring the stopping report and then an exit with status 0.
  kill(child, SIGTERM);
  EXPECT_EQ(Receive(sock), "STOPPING=1\nSTATUS=Stopping the server");
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(sock);
  fs::remove_all(dir);
}

}  // namespace
