// The operator's command line, run as the real executable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/settings_codec.h"
#include "config/settings_store.h"

namespace fs = std::filesystem;

namespace {

// code is the child's exit status, or -1 if it did not exit normally. out holds everything it
// printed.
struct Result {
  int code;
  std::string out;
};

// Runs the built executable in a child process for each command, with its own settings file, and
// captures the exit code and combined output.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kmap_cli_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first means a folder left by an earlier failed run cannot affect this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only the path is fixed here; the file exists once a command writes it.
    settings_ = (dir_ / "settings.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs KMapService with `args` against the test's settings file; stdout
  // and stderr together.
  Result Run(std::vector<std::string> args) {
    // The settings option goes right after the command word, so the command's own option parsing
    // receives it.
    args.insert(args.begin() + 1, {"--settings", settings_});
    int fds[2];
    // If no pipe can be made the result is -1 with no output.
    if (pipe(fds) != 0) return {-1, ""};
    pid_t child = fork();
    if (child == 0) {
      // stdout and stderr share one pipe, so the captured text keeps the order the child wrote it.
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      // The group is changed before the user, since after setuid to a non-root id the process
      // could no longer change its group. Exit code 126 marks a failed switch.
      if (run_as_ && (setgid(run_as_) != 0 || setuid(run_as_) != 0)) _exit(126);
      // Points the user settings location into the test folder.
      setenv("KMAP_USER_SETTINGS", (dir_ / "user.json").c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(KMAP_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(KMAP_BINARY, argv.data());
      // execv returns only on failure, and 127 then reports that the binary could not be started.
      _exit(127);
    }
    // The parent must close its write end, or read would never see end of file after the child
    // exits.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    // Reaps the child so its status can be read and no zombie remains.
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  fs::path dir_;
  std::string settings_;
  // 0 means no switch. A nonzero id is used as both group and user id in the child.
  uid_t run_as_ = 0;  // the user to run as (the test machine runs tests as root)
};

// Set stores transformed forms for some keys. The database password goes through the codec and the
// login password through DigestPassword. Numbers are parsed, so 0x700 = 7 × 256 = 1792. A
// multi-line allow list is stored with CRLF line ends.
TEST_F(CliTest, SetStoresTheStoredForms) {
  EXPECT_EQ(Run({"config", "set", "MysqlPwd", "secret"}).code, 0);
  Result pwd = Run({"config", "get", "MysqlPwd"});
  SettingsTextCodec codec;
  // get prints the stored, encoded form followed by a newline, not the text that was set.
  EXPECT_EQ(pwd.out, codec.Encode("secret") + "\n");
  EXPECT_EQ(Run({"config", "set", "LoginPwd", "x"}).code, 0);
  EXPECT_EQ(Run({"config", "get", "LoginPwd"}).out, DigestPassword("x") + "\n");
  EXPECT_EQ(Run({"config", "set", "LoginReadonlyPwd", ""}).code, 0);
  EXPECT_EQ(Run({"config", "get", "LoginReadonlyPwd"}).out, "\n");  // empty disables, stays empty
  EXPECT_EQ(Run({"config", "set", "ListenPort", "0x700"}).code, 0);
  EXPECT_EQ(Run({"config", "get", "ListenPort"}).out, "1792\n");
  EXPECT_EQ(Run({"config", "get", "LogMaxSize"}).out, "0\n");  // the default of an absent value

  std::string code = codec.MachineCodeToText(0x1234);
  EXPECT_EQ(
      Run({"config", "set", "RemoteAllowList", "office|10.0.0.1|" + code + "\nhome|0.0.0.0|" + code}).code,
      0);
  SettingsStore store(settings_);
  // Each LF in the input becomes CRLF, and a CRLF is added after the last line.
  EXPECT_EQ(store.GetString("RemoteAllowList"),
            "office|10.0.0.1|" + code + "\r\nhome|0.0.0.0|" + code + "\r\n");
  // Setting the allow list also marks it changed with a 1.
  EXPECT_EQ(store.GetInt("RemoteAllowListChange", 0), 1);
  EXPECT_NE(Run({"config", "list"}).out.find("ListenPort=1792\n"), std::string::npos);
}

// Each rejected input must exit nonzero with exactly one line of output, and no rejected value may
// reach the file.
TEST_F(CliTest, BadInputGivesOneLineAndNonZeroExit) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"config", "set", "NoSuchKey", "1"}, "unknown key \"NoSuchKey\""},
      {{"config", "get", "NoSuchKey"}, "unknown key"},
      {{"config", "set", "ListenPort", "abc"}, "ListenPort: takes an integer"},
      {{"config", "set", "ListenPort", "70000"}, "ListenPort: 70000 is out of range (0 to 65535"},
      // A negative number is a value that reaches the range check, not an unknown option.
      {{"config", "set", "ListenPort", "-1"}, "ListenPort: -1 is out of range"},
      {{"config", "set", "MapServiceFlag", "7"}, "MapServiceFlag: 7 is out of range (0 or 1)"},
      {{"config", "set", "LogMaxSize", "4096"}, "LogMaxSize: 4096 is out of range"},
      {{"config", "set", "MysqlHost", "db.example.org:99999"}, "MysqlHost: port \"99999\" is not 1 to 65535"},
      {{"config", "set", "MysqlHost", "db example"}, "MysqlHost: \"db example\" is not a host name"},
      {{"config", "set", "ListenAddress", "localhost"},
       "ListenAddress: \"localhost\" is not an IPv4 address"},
      {{"config", "set", "ListenAddress", "127.0.0.256"},
       "ListenAddress: \"127.0.0.256\" is not an IPv4 address"},
      {{"config", "set", "ListenAddress", "127.1"}, "ListenAddress: \"127.1\" is not an IPv4 address"},
      {{"config", "set", "ListenAddress", "::1"}, "ListenAddress: \"::1\" is not an IPv4 address"},
      {{"config", "set", "RedisAddress", "redis:0"}, "RedisAddress: port \"0\" is not 1 to 65535"},
      {{"config", "set", "ProxyProtocolFrom", "10.0.0.1,proxy"},
       "ProxyProtocolFrom: \"proxy\" is not an IPv4 address (a.b.c.d, comma-separated)"},
      {{"config", "set", "ProxyProtocolFrom", "10.0.0.1,"}, "ProxyProtocolFrom: \"\" is not an IPv4 address"},
      {{"config", "set", "ClusterNodeId", "1024"}, "ClusterNodeId: 1024 is out of range (0 to 1023"},
      {{"config", "set", "LogPath", "relative.log"}, "LogPath: \"relative.log\" is not an absolute path"},
      {{"config", "set", "MapServicePath", "maps"}, "MapServicePath: \"maps\" is not an absolute path"},
      {{"config", "set", "Version", "112"}, "Version: kept by the program itself"},
      {{"config", "set", "RunError", "0"}, "RunError: kept by the program itself"},
      {{"config", "set", "RunErrorText", ""}, "RunErrorText: kept by the program itself"},
      {{"config", "set", "--bogus=1", "ListenPort", "1"}, "unknown option --bogus"},
      {{"config", "set", "RemoteAllow", "99999999999"}, "takes an integer"},
      {{"config", "set", "MysqlUser", "abcdefghijklmnopqrstuvwxyz0123456789"},
       "MysqlUser: takes at most 31 bytes"},
      {{"config", "set", "MysqlPwd", "abcdefghijklmnopqrstuvwxyz0123456789"},
       "MysqlPwd: takes at most 31 bytes"},
      {{"config", "set", "MapServiceAllowMacList", "pc|nonsense"}, "line 1 is not"},
      {{"config", "frobnicate"}, "bad arguments"},
      {{"config"}, "missing action"},
      {{"log", "--page", "0"}, "--page takes a page number"},
      {{"log", "--search"}, "needs a value"},
      {{"log", "--bogus"}, "unknown option --bogus"},
      {{"log", "--clear", "--search", "x"}, "give one of"},
      {{"machine-code", "extra"}, "takes no arguments"},
      {{"nosuchcommand"}, "unknown command"},
  };
  for (const auto& c : cases) {
    // The command and its first argument name the case in failure messages.
    std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    Result r = Run(c.args);
    EXPECT_NE(r.code, 0) << shown;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << shown << " -> " << r.out;
    // The first newline being the last character means the output is exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << shown << ": one line";
  }
  // None of the rejected sets above created its key in the file.
  EXPECT_FALSE(SettingsStore(settings_).Has("ListenPort"));  // nothing was written
  EXPECT_FALSE(SettingsStore(settings_).Has("MapServiceFlag"));
  EXPECT_FALSE(SettingsStore(settings_).Has("Version"));
  EXPECT_FALSE(SettingsStore(settings_).Has("ListenAddress"));
  // Empty and 0.0.0.0 both mean every address.
  for (const char* every : {"0.0.0.0", ""})
    EXPECT_EQ(Run({"config", "set", "ListenAddress", every}).out,
              std::string("ListenAddress=") + every + "\n");
}

// A successful set echoes the key with the value as stored, so a login password shows as its
// digest.
TEST_F(CliTest, SetSaysWhatItStoredAndTakesOptionEqualsValue) {
  Result port = Run({"config", "set", "ListenPort", "1700"});
  EXPECT_EQ(port.code, 0);
  EXPECT_EQ(port.out, "ListenPort=1700\n");
  EXPECT_EQ(Run({"config", "set", "LoginPwd", "x"}).out, "LoginPwd=" + DigestPassword("x") + "\n");
  // "--settings=FILE" names the file as "--settings FILE" does (the later one wins).
  const std::string other = (dir_ / "other.json").string();
  // This later --settings=FILE overrides the one Run inserts, so the value lands only in the other
  // file.
  EXPECT_EQ(Run({"config", "set", "--settings=" + other, "MapServiceFlag", "1"}).code, 0);
  EXPECT_EQ(SettingsStore(other).GetInt("MapServiceFlag", 0), 1);
  EXPECT_FALSE(SettingsStore(settings_).Has("MapServiceFlag"));
}

// config check exits 0 when no file exists. Otherwise it prints one line for each stored value a
// start would refuse and exits 1. It also reports settings that need each other, and reports an
// unreadable file as a single error.
TEST_F(CliTest, CheckNamesEveryStoredValueTheStartWouldRefuse) {
  EXPECT_EQ(Run({"config", "check"}).code, 0);  // no file: every default is good
  std::ofstream(settings_)
      << R"({"MapServiceFlag": 7, "MysqlHost": "db.example.org:99999", "LogPath": "run.log",
                               "ListenPort": 1616, "ListenAddress": "all", "Version": 5, "RunError": -100})";
  Result bad = Run({"config", "check"});
  EXPECT_EQ(bad.code, 1);
  // The lines come in key-name order, not file order. ListenPort 1616 and the program-kept Version
  // and RunError are valid or not checked, so they do not appear.
  EXPECT_EQ(bad.out,
            "ListenAddress: \"all\" is not an IPv4 address (a.b.c.d; empty for every address)\n"
            "LogPath: \"run.log\" is not an absolute path\n"
            "MapServiceFlag: 7 is out of range (0 or 1)\n"
            "MysqlHost: port \"99999\" is not 1 to 65535\n");
  std::ofstream(settings_) << R"({"MapServiceFlag": 1})";
  // With only the map service switched on, the missing map path is the sole problem.
  EXPECT_EQ(Run({"config", "check"}).out, "MapServicePath: map service on but no map path\n");
  std::ofstream(settings_) << R"({"ClusterNodeId": 2})";
  EXPECT_EQ(Run({"config", "check"}).out,
            "RedisAddress: a cluster node (ClusterNodeId set) needs the cluster's Redis\n");
  // Text that is not a JSON object gives one line naming the file instead of per-key errors.
  std::ofstream(settings_) << "{ not json";
  Result unreadable = Run({"config", "check"});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.out, "settings: cannot read " + settings_ + ": not a JSON object of settings\n");
}

// A start that cannot go on says why on stderr and in the run log, and the
// process ends non-zero.
TEST_F(CliTest, FailedStartSaysWhyOnStderrAndInTheRunLog) {
  // Every case points LogPath here, so the reason for the failed start lands in this log.
  const std::string log = (dir_ / "run.log").string();
  const struct {
    std::string settings;
    std::string reason;
  } cases[] = {
      {R"({"MapServiceFlag": 1, "LogPath": ")" + log + R"("})",
       "MapServicePath: map service on but no map path"},
      {R"({"ListenPort": 70000, "LogPath": ")" + log + R"("})", "ListenPort: 70000 is out of range"},
      {R"({"ListenAddress": "10.0.0", "LogPath": ")" + log + R"("})",
       "ListenAddress: \"10.0.0\" is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    // The log is removed before each case so the search sees only this run's text.
    fs::remove(log);
    std::ofstream(settings_) << c.settings;
    Result run = Run({"run"});
    EXPECT_EQ(run.code, 1) << c.reason;
    // Output and log use different prefixes before the same reason text.
    EXPECT_NE(run.out.find("KMapService run: " + c.reason), std::string::npos) << run.out;
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("KMapService start failed: " + c.reason), std::string::npos) << text;
  }
  // A settings file the server cannot read is a reason of its own, not a start on defaults.
  std::ofstream(settings_) << "{ not json";
  Result unreadable = Run({"run"});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_NE(unreadable.out.find("cannot read " + settings_), std::string::npos) << unreadable.out;
}

// A port below 1024 without the capability is not "in use": the reason says what it needs.
TEST_F(CliTest, PrivilegedPortWithoutTheCapabilitySaysSo) {
  // Switching the child to another user needs root.
  ASSERT_EQ(geteuid(), 0u) << "the test runs the server as nobody, which needs root";
  // Port 81 is below 1024, so binding it without the capability fails with permission denied
  // rather than address in use.
  std::ofstream(settings_) << R"({"ListenPort": 81, "LoginPwd": "0123456789ABCDEF"})";
  // The folder is opened to every user so the switched process can write its run log there.
  fs::permissions(dir_, fs::perms::all);  // the run log goes here
  // The child switches to id 65534 as both group and user before exec.
  run_as_ = 65534;
  Result run = Run({"run"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(
      run.out.find("KMapService run: cannot listen on port 81: permission denied (a port below 1024 needs "
                   "CAP_NET_BIND_SERVICE"),
      std::string::npos)
      << run.out;
}

// The service's first start writes the settings file it did not find, owner
// only, even when the start then fails (here: its port is held).
TEST_F(CliTest, FirstServiceStartWritesItsSettingsFile) {
  // A listener on the default port makes the start fail after the settings file has been written.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(1616);  // the default port; if another program holds it, so much the better
  bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(holder, 1);
  // The folder named here does not exist yet, so the service must create it along with the file.
  settings_ = (dir_ / "fresh" / "settings.json").string();
  // The state and log folders systemd would name, so nothing lands in /var.
  setenv("STATE_DIRECTORY", dir_.c_str(), 1);
  setenv("LOGS_DIRECTORY", dir_.c_str(), 1);
  Result run = Run({"--service"});
  // The variables are cleared straight after the run, since later forks in this process would
  // otherwise inherit them.
  unsetenv("STATE_DIRECTORY");
  unsetenv("LOGS_DIRECTORY");
  close(holder);
  EXPECT_EQ(run.code, 1) << run.out;
  ASSERT_TRUE(fs::exists(settings_)) << run.out;
  // Masking with perms::all compares only the permission bits, which must be owner read and write
  // alone.
  EXPECT_EQ(fs::status(settings_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The written file holds the defaults, among them port 1616.
  EXPECT_EQ(SettingsStore(settings_).GetInt("ListenPort", 0), 1616);
  // The run log is placed in the folder given by LOGS_DIRECTORY.
  EXPECT_TRUE(fs::exists(dir_ / "KMapService.log"));
}

TEST_F(CliTest, VersionNamesTheProjectVersionAndRevision) {
  Result version = Run({"--version"});
  EXPECT_EQ(version.code, 0);
  // rfind at position 0 tests for a prefix: the output starts with the name and major version 1.
  EXPECT_EQ(version.out.rfind("KMapService 1.", 0), 0u) << version.out;
  EXPECT_NE(version.out.find(" ("), std::string::npos) << version.out;
}

TEST_F(CliTest, MachineCodeReadsBack) {
  Result r = Run({"machine-code"});
  ASSERT_EQ(r.code, 0) << r.out;
  // The code is printed as 19 characters plus a newline, with " - " at offset 8.
  ASSERT_EQ(r.out.size(), 20u) << r.out;
  std::string text = r.out.substr(0, 19);
  EXPECT_EQ(text.substr(8, 3), " - ");
  SettingsTextCodec codec;
  uint64_t code = codec.TextToMachineCode(text);
  EXPECT_NE(code, 0u);
  // The top bit is clear, so the code fits a non-negative int64.
  EXPECT_EQ(code >> 63, 0u);
  // Formatting the parsed number gives back the same text, so text and number convert both ways.
  EXPECT_EQ(codec.MachineCodeToText(code), text);
  EXPECT_EQ(Run({"machine-code"}).out, r.out);  // stable across runs
}

TEST_F(CliTest, LogPagesSearchesAndClears) {
  std::string log = (dir_ / "run.log").string();
  ASSERT_EQ(Run({"config", "set", "LogPath", log}).code, 0);
  {
    std::ofstream out(log);
    for (int i = 0; i < 150; ++i)
      out << "[2026/01/01 00:00:00]  entry " << i << (i % 50 == 0 ? " login" : "") << "\n";
  }
  Result first = Run({"log"});
  EXPECT_EQ(first.code, 0);
  // 34 characters are entry 149's line plus CRLF: the page lists the newest line first and ends
  // lines with CRLF.
  EXPECT_EQ(first.out.substr(0, 34), "[2026/01/01 00:00:00]  entry 149\r\n");
  Result second = Run({"log", "--page", "2"});
  EXPECT_NE(second.out.find("entry 0 login\r\n"), std::string::npos);
  // Entry 50 is on the first page, so the second page starts after it and ends with entry 0.
  EXPECT_EQ(second.out.find("entry 50\r"), std::string::npos);
  // Only two pages exist, so asking for the third is an error.
  EXPECT_NE(Run({"log", "--page", "3"}).code, 0);
  Result found = Run({"log", "--search", "login"});
  // Search results come newest first, each preceded by an empty line and ending in LF, not CRLF.
  EXPECT_EQ(found.out,
            "\n[2026/01/01 00:00:00]  entry 100 login\n\n[2026/01/01 00:00:00]  entry 50 login\n"
            "\n[2026/01/01 00:00:00]  entry 0 login\n");
  EXPECT_EQ(Run({"log", "--clear"}).code, 0);
  // --clear deletes the log file. Afterwards log prints nothing and still succeeds.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(Run({"log"}).out, "");
}

}  // namespace

// The switches of a user-started process and the service role, as the
// installed program meets them.
TEST_F(CliTest, InstallSwitchWithANonZeroNumberCleansUpAndExits) {
  // A leftover temporary executable beside the binary lets the test see the install switch remove
  // it.
  const fs::path left_over = fs::path(KMAP_BINARY).parent_path() / "KMapService.tmp.exe";
  std::ofstream(left_over) << "the previous program";
  Result result = Run({"console", "-i", "2", "--no-open"});
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_FALSE(fs::exists(left_over));
  // Output with no "console:" text means no console was opened.
  EXPECT_EQ(result.out.find("console:"), std::string::npos);  // no console was opened
}

// "-i 1" reinstalls and starts the service without questions; when that
// fails (here: nothing runs under another root) the exit code and one line
// say so.
TEST_F(CliTest, InstallSwitchOneThatCannotStartTheServiceExitsNonZero) {
  // An empty root folder under which no service is installed, so "-i 1" cannot start one.
  const fs::path root = dir_ / "root";
  fs::create_directories(root);
  Result result = Run({"console", "-i", "1", "--root", root.string(), "--no-open"});
  EXPECT_EQ(result.code, 1) << result.out;
  EXPECT_NE(result.out.find("KMapService: -i 1: the service "), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("console:"), std::string::npos);
}

TEST_F(CliTest, ServiceRoleWithItsPortTakenFailsAndLeavesRunError) {
  // Binding port 0 on any address lets the system choose a free port, which getsockname reads
  // back. The listening socket keeps that port taken.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  listen(sock, 1);
  socklen_t size = sizeof address;
  getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size);
  // The chosen port, converted to host order, becomes the service's port.
  EXPECT_EQ(Run({"config", "set", "ListenPort", std::to_string(ntohs(address.sin_port))}).code, 0);
  EXPECT_EQ(Run({"config", "set", "LogPath", (dir_ / "run.log").string()}).code, 0);
  EXPECT_EQ(Run({"config", "set", "AdminPasswordFile", (dir_ / "admin-password").string()}).code, 0);
  EXPECT_EQ(Run({"--service"}).code, 1);
  // The failed service start records -100 in RunError, readable through config get.
  EXPECT_EQ(Run({"config", "get", "RunError"}).out, "-100\n");
  // The reason, for the console's state line.
  EXPECT_NE(Run({"config", "get", "RunErrorText"}).out.find("the address is in use"), std::string::npos);
  std::ifstream in(dir_ / "run.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The run log names the port and the same reason as RunErrorText.
  EXPECT_NE(text.find("KMapService start failed: cannot listen on port " +
                      std::to_string(ntohs(address.sin_port)) + ": the address is in use"),
            std::string::npos)
      << text;
  // The socket stays open until after all the runs so the port is taken throughout.
  close(sock);
}
