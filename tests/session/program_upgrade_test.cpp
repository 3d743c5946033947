// The program upgrade from the console, against a server running from a
// copy of the program in a temporary install folder: refused uploads leave
// the running program alone; an accepted one replaces it and the new
// program takes over the port.
#include <arpa/inet.h>
#include <dirent.h>
#include <elf.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "crypto/md5.h"
#include "session_client.h"
#include "tests/foundation/wait_until.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Gzip(const std::string& bytes, const std::string& scratch) {
  gzFile out = gzopen(scratch.c_str(), "wb");
  gzwrite(out, bytes.data(), unsigned(bytes.size()));
  gzclose(out);
  return ReadAll(scratch);
}

// Processes running `path` (the relaunched program is no child of the test).
std::vector<pid_t> ProcessesRunning(const std::string& path) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::string(entry->d_name) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0 && std::string(exe, size_t(n)) == path) found.push_back(pid);
  }
  if (proc) closedir(proc);
  return found;
}

class ProgramUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = server_.dir() + "/install";
    std::filesystem::create_directories(install_);
    target_ = install_ + "/KMapService";
    std::filesystem::copy_file(KMAP_BINARY, target_);
    original_ = ReadAll(target_);
    server_.SetBinary(target_);
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    ASSERT_TRUE(admin_.Connect("127.0.0.1", server_.port()));
    ASSERT_EQ(LogIn(admin_, Admin()).result, 112);
  }
  void TearDown() override {
    for (pid_t pid : ProcessesRunning(target_)) kill(pid, SIGTERM);
  }

  // Sends `bytes` in pieces; false when a piece is not acknowledged with the new length.
  bool Upload(const std::string& bytes, size_t piece = 1 << 20) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      size_t n = std::min(piece, bytes.size() - at);
      std::vector<uint8_t> body(16 + n);
      int32_t held = int32_t(at);
      std::memcpy(body.data(), &held, 4);
      std::memcpy(body.data() + 16, bytes.data() + at, n);
      if (!admin_.Send(CMD_ADMIN_UPLOAD_PROGRAM, 0, body.data(), body.size())) return false;
      auto ack = admin_.ReceiveCmd(ReplyCode(CMD_ADMIN_UPLOAD_PROGRAM));
      if (!ack || ack->head.nParam != int32_t(at + n)) return false;
    }
    return true;
  }
  void Install(const std::string& uploaded, int32_t version, bool right_digest = true) {
    uint8_t digest[kMd5Size];
    Md5Digest(uploaded.data(), uploaded.size(), digest);
    if (!right_digest) digest[0] ^= 1;
    ASSERT_TRUE(admin_.Send(CMD_ADMIN_INSTALL_PROGRAM, version, digest, 4));
  }
  bool Answered160() {
    if (!admin_.Send(CMD_GET_TIME, 0)) return false;
    auto next = admin_.Receive();
    return next && next->head.nCmd == 160;
  }
  bool RunLogHas(const std::string& line) {
    return WaitUntil([&] { return server_.RunLog().find(line) != std::string::npos; },
                     std::chrono::milliseconds(1000));
  }

  ServerProcess server_;
  KmClient admin_;
  std::string install_, target_, original_;
};

TEST_F(ProgramUpgradeTest, RefusedUploadsLeaveTheRunningProgram) {
  const std::string working = install_ + "/KMapService.exe.upgrade.tmp",
                    unpacked = install_ + "/KMapService.exe.upgrade";
  std::string other_machine = original_.substr(0, 65536);
  other_machine[offsetof(Elf64_Ehdr, e_machine)] = char(EM_S390);
  const struct {
    const char* what;
    std::string bytes;
    bool right_digest;
    std::string line;
  } cases[] = {
      {"not a program", std::string(20000, 'x'), true,
       "Upgrading service fail, [" + unpacked + "] is inavlid"},
      {"a program for another machine", other_machine, true,
       "Upgrading service fail, [" + unpacked + "] is inavlid"},
      {"one byte short of the minimum", original_.substr(0, 10239), true,
       "Upgrading service fail, [" + working + "] is inavlid"},
      {"a digest that does not match", original_.substr(0, 65536), false,
       "Upgrading service fail, [" + working + "] is inavlid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Upload(c.bytes, 4096));
    Install(c.bytes, 113, c.right_digest);
    EXPECT_FALSE(Answered160());
    EXPECT_TRUE(RunLogHas(c.line)) << server_.RunLog();
    EXPECT_TRUE(ReadAll(target_) == original_);
    EXPECT_FALSE(std::filesystem::exists(install_ + "/KMapService.tmp.exe"));
    EXPECT_FALSE(std::filesystem::exists(unpacked));
  }
  EXPECT_EQ(server_.RunLog().find("Upgrading service OK"), std::string::npos);

  // A later piece whose offset is not the file's length, and a first piece that is not at 0.
  ASSERT_TRUE(Upload(std::string(100, 'a')));
  std::vector<uint8_t> piece(16 + 10, 'b');
  int32_t held = 50;
  std::memcpy(piece.data(), &held, 4);
  ASSERT_TRUE(admin_.Send(CMD_ADMIN_UPLOAD_PROGRAM, 0, piece.data(), piece.size()));
  EXPECT_FALSE(admin_.ReceiveCmd(ReplyCode(CMD_ADMIN_UPLOAD_PROGRAM), 300));
  EXPECT_TRUE(RunLogHas("Upgrading service fail, [" + working + "] is inavlid"));
  EXPECT_FALSE(std::filesystem::exists(working));
  held = 5;
  std::memcpy(piece.data(), &held, 4);
  ASSERT_TRUE(admin_.Send(CMD_ADMIN_UPLOAD_PROGRAM, 0, piece.data(), piece.size()));
  EXPECT_FALSE(admin_.ReceiveCmd(ReplyCode(CMD_ADMIN_UPLOAD_PROGRAM), 300));
  EXPECT_TRUE(RunLogHas("Upgrading service fail, can't write data to [" + working + "]"));
  EXPECT_EQ(server_.WaitForExit(0), -1) << "the old program still runs";
}

// A program's head followed by zeros, which unpack past the bound (256 MiB)
// from less than a MiB of gzip: refused, and neither file stays.
TEST_F(ProgramUpgradeTest, AnUnpackPastTheBoundIsRefused) {
  constexpr size_t kBound = size_t(256) << 20;
  const std::string head = original_.substr(0, 65536);
  const std::string scratch = server_.dir() + "/bomb.gz";
  gzFile out = gzopen(scratch.c_str(), "wb9");
  ASSERT_TRUE(out);
  gzwrite(out, head.data(), unsigned(head.size()));
  const std::string zeros(1 << 20, '\0');
  for (size_t written = head.size(); written <= kBound; written += zeros.size())
    gzwrite(out, zeros.data(), unsigned(zeros.size()));
  gzclose(out);
  const std::string bomb = ReadAll(scratch);
  ASSERT_LT(bomb.size(), size_t(1) << 20);
  ASSERT_TRUE(Upload(bomb));
  Install(bomb, 113);
  // The time answer comes once the install has been handled, and no 160 before it.
  ASSERT_TRUE(admin_.Send(CMD_GET_TIME, 0));
  auto next = admin_.Receive(60000);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->head.nCmd, CMD_GET_TIME_REPLY);
  const std::string working = install_ + "/KMapService.exe.upgrade.tmp";
  EXPECT_TRUE(RunLogHas("Upgrading service fail, [" + working + "] is inavlid")) << server_.RunLog();
  EXPECT_FALSE(std::filesystem::exists(working));
  EXPECT_FALSE(std::filesystem::exists(install_ + "/KMapService.exe.upgrade"));
  EXPECT_TRUE(ReadAll(target_) == original_);
  EXPECT_EQ(server_.RunLog().find("Upgrading service OK"), std::string::npos);
}

TEST_F(ProgramUpgradeTest, AnAcceptedUpgradeReplacesAndRestartsTheProgram) {
  const std::string program = original_ + "\n#upgraded\n";  // trailing bytes keep it a program
  const std::string uploaded = Gzip(program, server_.dir() + "/upload.gz");
  ASSERT_TRUE(Upload(uploaded));
  Install(uploaded, 113);
  auto answer = admin_.ReceiveCmd(ReplyCode(CMD_ADMIN_INSTALL_PROGRAM));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->head.nParam, 0);
  EXPECT_NE(server_.RunLog().find("Upgrading service OK, version=113"), std::string::npos);
  EXPECT_EQ(server_.WaitForExit(5000), 0) << "the old program ends";
  EXPECT_TRUE(ReadAll(target_) == program);
  EXPECT_FALSE(std::filesystem::exists(install_ + "/KMapService.exe.upgrade.tmp"));

  // The new program serves the same port and removes the old program file.
  KmClient again;
  ASSERT_TRUE(
      WaitUntil([&] { return again.Connect("127.0.0.1", server_.port(), 1000); }, std::chrono::seconds(5)))
      << server_.Stderr();
  EXPECT_EQ(LogIn(again, Admin()).result, 112);
  EXPECT_EQ(ProcessesRunning(target_).size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(install_ + "/KMapService.tmp.exe"); },
                        std::chrono::seconds(3)));
}

// Application mode: the server runs inside the console process the
// operator started. An installed upgrade makes that process become the new
// program, which serves the console at the same address and starts the
// server again, instead of leaving the old code running until the console
// restarts.
class ConsoleProgramUpgradeTest : public ProgramUpgradeTest {
 protected:
  void SetUp() override {
    server_.SetCommand({"console", "--no-open", "--start"});
    ProgramUpgradeTest::SetUp();
  }
  // Every address the console printed, in order, once there are `count`
  // (the server may accept before the console has printed; 5 s at most).
  std::vector<std::string> Addresses(size_t count) const {
    std::vector<std::string> found;
    WaitUntil([&] { return (found = PrintedAddresses()).size() >= count; }, std::chrono::seconds(5));
    return found;
  }
  std::vector<std::string> PrintedAddresses() const {
    static const std::regex printed("console: (http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]+)\n");
    std::vector<std::string> found;
    const std::string out = server_.Stdout();
    for (std::sregex_iterator it(out.begin(), out.end(), printed), end; it != end; ++it)
      found.push_back((*it)[1]);
    return found;
  }
  // GET `path` from the console at `address` with `header` (by default its
  // token); the whole answer, head and body.
  static std::string ConsoleGet(const std::string& address, const std::string& path,
                                std::string header = "") {
    std::smatch parts;
    const std::regex shape("http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]+)");
    if (!std::regex_match(address, parts, shape)) return "";
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(std::stoi(parts[1])));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
      if (header.empty()) header = "X-Console-Token: " + parts[2].str();
      const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + header + "\r\n\r\n";
      send(sock, request.data(), request.size(), MSG_NOSIGNAL);
      char chunk[4096];
      ssize_t n;
      while ((n = recv(sock, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, size_t(n));
    }
    close(sock);
    return answer;
  }
  // The cookie an open page holds: what the console set for its token.
  static std::string PageCookie(const std::string& address) {
    std::smatch cookie;
    const std::string answer = ConsoleGet(address, address.substr(address.find("/?token=")));
    if (!std::regex_search(answer, cookie, std::regex("Set-Cookie: ([^;]+);"))) return "";
    return cookie[1];
  }
};

TEST_F(ConsoleProgramUpgradeTest, TheConsoleBecomesTheNewProgramAtTheSameAddress) {
  const std::vector<std::string> before = Addresses(1);
  ASSERT_EQ(before.size(), 1u) << server_.Stdout();
  const std::string cookie = PageCookie(before[0]);
  ASSERT_FALSE(cookie.empty());
  const std::string program = original_ + "\n#upgraded\n";  // trailing bytes keep it a program
  const std::string uploaded = Gzip(program, server_.dir() + "/upload.gz");
  ASSERT_TRUE(Upload(uploaded));
  Install(uploaded, 113);
  auto answer = admin_.ReceiveCmd(ReplyCode(CMD_ADMIN_INSTALL_PROGRAM));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->head.nParam, 0);

  // The console process the operator started now runs the new file.
  const std::string exe = "/proc/" + std::to_string(server_.pid()) + "/exe";
  std::string running;
  WaitUntil(
      [&] {
        std::error_code error;
        running = std::filesystem::read_symlink(exe, error).string();
        return running == target_;
      },
      std::chrono::seconds(5));
  ASSERT_EQ(running, target_) << server_.Stderr();
  struct stat ran = {};
  struct stat installed = {};
  ASSERT_EQ(stat(exe.c_str(), &ran), 0);
  ASSERT_EQ(stat(target_.c_str(), &installed), 0);
  EXPECT_EQ(ran.st_ino, installed.st_ino);
  EXPECT_TRUE(ReadAll(target_) == program);

  // It serves the server's port again, and the console at the address printed before.
  KmClient again;
  ASSERT_TRUE(
      WaitUntil([&] { return again.Connect("127.0.0.1", server_.port(), 1000); }, std::chrono::seconds(5)))
      << server_.Stderr();
  EXPECT_EQ(LogIn(again, Admin()).result, 112);
  const std::vector<std::string> after = Addresses(2);
  ASSERT_EQ(after.size(), 2u) << server_.Stdout();
  EXPECT_EQ(after[1], before[0]);
  EXPECT_NE(ConsoleGet(before[0], "/api/state").find("The application mode service is started"),
            std::string::npos);
  // The page opened before goes on with its cookie.
  const std::string state = ConsoleGet(before[0], "/api/state", "Cookie: " + cookie);
  EXPECT_EQ(state.rfind("HTTP/1.1 200", 0), 0u) << state;
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(install_ + "/KMapService.tmp.exe"); },
                        std::chrono::seconds(3)));
  EXPECT_EQ(server_.RunLog().find("The new program starts with the next start"), std::string::npos);
}

// The program installed by the package manager: both upgrade steps are
// refused without an answer, with a run-log line saying to upgrade the
// package, and nothing is written next to the program.
class PackagedProgramUpgradeTest : public ProgramUpgradeTest {
 protected:
  void SetUp() override {
    dpkg_info_ = server_.dir() + "/dpkg-info";
    std::filesystem::create_directories(dpkg_info_);
    std::ofstream(dpkg_info_ + "/kmapservice.list") << "/.\n/usr\n"
                                                    << server_.dir() << "/install/KMapService\n";
    setenv("KMAP_DPKG_INFO_DIR", dpkg_info_.c_str(), 1);  // the server inherits it
    ProgramUpgradeTest::SetUp();
  }
  void TearDown() override {
    unsetenv("KMAP_DPKG_INFO_DIR");
    ProgramUpgradeTest::TearDown();
  }
  std::string dpkg_info_;
};

TEST_F(PackagedProgramUpgradeTest, IsRefusedWithALineSayingToUpgradeThePackage) {
  const std::string program = original_ + std::string(20000, 'y');
  EXPECT_FALSE(Upload(program));
  EXPECT_TRUE(
      RunLogHas("Upgrading service fail, the program belongs to the package kmapservice: upgrade the "
                "package instead"));
  Install(program, 113);
  EXPECT_FALSE(Answered160());
  EXPECT_EQ(std::filesystem::directory_iterator(install_)->path().filename(), "KMapService");
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(install_), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(ReadAll(target_), original_);
}

}  // namespace
