// A real KMapService process for the integration tests: its own temporary
// settings file, run log, diagnostic log and attachment upload folder
// (dir()/atta_tmp), on a free loopback port, with the administrator
// password kTestAdminPassword (a start without one would make its own and
// write it to dir()/admin-password).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The administrator password of every test server unless a test sets another.
inline constexpr const char* kTestAdminPassword = "test-admin-password";

class ServerProcess {
 public:
  ServerProcess();
  ~ServerProcess();

  // Starts `KMapService run` on a free port and waits until it accepts.
  // With `port` non-zero, uses that port (the start may then fail).
  bool Start(uint16_t port = 0);
  // Starts the process and waits for it to end on its own (a start that
  // fails); returns the exit code.
  int RunToExit(uint16_t port);
  // SIGTERM and wait; returns the exit code.
  int Stop();

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Resident memory of the process in kilobytes.
  long RssKb() const;
  // Its data segment (VmData) in kilobytes: memory reserved, touched or not.
  long DataKb() const;
  // Descriptors the process has open.
  int OpenDescriptors() const;
  // The server's side of the connections to its port that it holds, as the
  // kernel lists them (IPv4): accepted or waiting to be, or closed by the
  // peer but not yet by the server. `unread` is what the server has not
  // read yet. Ends of closed connections are not listed.
  struct ServerSide {
    int state;    // TCP state as /proc/net/tcp numbers it
    long unread;  // bytes received, not yet read by the server
  };
  std::vector<ServerSide> HeldConnections() const;
  std::string Stdout() const;
  // Soft and hard RLIMIT_NOFILE of the process to start (0: inherited).
  void SetDescriptorLimit(int limit) { descriptor_limit_ = limit; }
  // The exit code of a process that ended during Start.
  int exit_code() const { return exit_code_; }
  const std::string& dir() const { return dir_; }
  std::string DiagLog() const;
  std::string RunLog() const;
  std::string Stderr() const;
  // Waits up to `timeout_ms` for `text` to appear in the diagnostic log at
  // or after byte `from` (DiagLog().size() taken before the action).
  bool WaitForDiagLine(const std::string& text, int timeout_ms = 3000, size_t from = 0) const;

  static uint16_t FreePort();

  // Runs `path` instead of the built program (an installed copy).
  void SetBinary(const std::string& path) { binary_ = path; }
  // Waits up to `timeout_ms` for the process to end on its own; its exit
  // code, or -1 when it still runs.
  int WaitForExit(int timeout_ms);

  // The administrator password in the settings; empty for none (then the
  // server makes one at start and writes it to AdminPasswordFile()).
  void SetAdminPassword(const std::string& password) { admin_password_ = password; }
  std::string AdminPasswordFile() const { return dir_ + "/admin-password"; }

  // Further members of the settings file, as JSON text ("\"Key\": value, ...");
  // a member given here overrides the fixture's own.
  void AddSettings(const std::string& json_members) { extra_settings_ += ", " + json_members; }
  // The command words before "--settings FILE" (default "run"); the console
  // with "--start" runs the server too.
  void SetCommand(std::vector<std::string> words) { command_ = std::move(words); }

 private:
  void Spawn(uint16_t port);
  std::string dir_;
  std::string extra_settings_;
  std::string admin_password_ = kTestAdminPassword;
  std::string binary_ = KMAP_BINARY;
  std::vector<std::string> command_{"run"};
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  int descriptor_limit_ = 0;
};
