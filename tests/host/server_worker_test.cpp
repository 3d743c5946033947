// The server on its worker thread: the start report and RunError.
#include "host/server_worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/setting_values.h"
#include "config/settings_codec.h"

namespace fs = std::filesystem;

namespace {

// A port taken by a listening socket of the test.
struct TakenPort {
  // The socket is created in the member initializer, before the constructor body binds it.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  TakenPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // A zeroed address binds any interface on a port the kernel picks; getsockname then reads the
    // chosen port back.
    bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A listening socket holds the port, so a server binding it fails as in use.
    listen(sock, 1);
    socklen_t size = sizeof address;
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~TakenPort() { close(sock); }
};

class ServerWorkerTest : public ::testing::Test {
 protected:
  // store_ was built before SetUp from this same path, so its settings file lands in the freshly
  // emptied directory.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kmap_worker_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteText(store_, "LogPath", (dir_ / "run.log").string());
    // Never the machine's own state folder.
    WriteText(store_, "AdminPasswordFile", (dir_ / "admin-password").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  SettingsStore store_{
      (fs::temp_directory_path() / ("kmap_worker_" + std::to_string(getpid())) / "s.json").string()};
};

// Run reports its start synchronously and has already reset RunError to 0. After RequestStop,
// Running is false and the state word is kStopRequested.
TEST_F(ServerWorkerTest, StartsReportsAndStops) {
  uint16_t port;
  {
    // The socket closes at the end of this block, freeing the port just before the worker binds
    // it.
    TakenPort free_port;  // a port that was free a moment ago
    port = free_port.port;
  }
  WriteInt(store_, "ListenPort", port);
  // Writing -100 first makes the 0 read later prove that Run wrote it.
  WriteInt(store_, "RunError", -100);
  ServerWorker worker(store_);
  std::string error;
  ASSERT_TRUE(worker.Run(&error)) << error;
  EXPECT_TRUE(worker.Running());
  EXPECT_EQ(worker.Port(), port);
  EXPECT_EQ(worker.StateWord(), ServerWorker::kRunning);
  EXPECT_EQ(ReadInt(store_, "RunError"), 0);
  worker.RequestStop();
  EXPECT_FALSE(worker.Running());
  EXPECT_EQ(worker.StateWord(), ServerWorker::kStopRequested);
}

// The worker (the service's and the console's run modes) makes an
// administrator password at a start without one, as `run` does.
TEST_F(ServerWorkerTest, AStartWithoutAnAdministratorPasswordMakesOne) {
  // The temporary TakenPort closes at the end of the statement, leaving the port free.
  WriteInt(store_, "ListenPort", TakenPort().port);
  ServerWorker worker(store_);
  std::string error;
  ASSERT_TRUE(worker.Run(&error)) << error;
  worker.RequestStop();
  const fs::path file = dir_ / "admin-password";
  // symlink_status checks the path itself, so a symbolic link to a regular file would not pass.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  // Only the owner may read or write the password file.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(file);
  std::string password;
  std::getline(in, password);
  // The store holds the password's digest, not the password.
  EXPECT_EQ(ReadText(store_, "LoginPwd"), DigestPassword(password));
  std::ifstream log(dir_ / "run.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[" + file.string() + "]"), std::string::npos) << text;
  // The log names the file in brackets but never contains the password itself.
  EXPECT_EQ(text.find(password), std::string::npos);
}

// While taken listens on the port, Run fails with an "in use" message and stores
// kRunErrorStartFailed in RunError.
TEST_F(ServerWorkerTest, PortInUseWritesRunError) {
  TakenPort taken;
  WriteInt(store_, "ListenPort", taken.port);
  ServerWorker worker(store_);
  std::string error;
  EXPECT_FALSE(worker.Run(&error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  EXPECT_FALSE(worker.Running());
  EXPECT_EQ(worker.StateWord(), ServerWorker::kStartFailed);
  EXPECT_EQ(ReadInt(store_, "RunError"), ServerWorker::kRunErrorStartFailed);
}

}  // namespace
