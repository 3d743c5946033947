// `KMapService user` against the test database, run as the real executable:
// accounts are never overwritten by accident, passwords never come from the
// command line, reserved ids are refused.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings_codec.h"
#include "config/settings_store.h"
#include "db/sql_runner.h"
#include "test_database.h"

namespace fs = std::filesystem;

namespace {

struct Result {
  int code;
  std::string out, err;
};

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  return text;
}

class UserCommandTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // Tests of other processes share the database: ids and names of our own.
    base_ = 1000000 + (getpid() % 100000) * 20;
    prefix_ = "cli" + std::to_string(getpid()) + "_";
    dir_ = fs::temp_directory_path() / ("kmap_user_cli_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    settings_ = (dir_ / "settings.json").string();
    SettingsStore store(settings_);
    ASSERT_TRUE(store.WriteString("MysqlHost", config_.host.c_str()));
    ASSERT_TRUE(store.WriteString("MysqlUser", config_.user.c_str()));
    ASSERT_TRUE(store.WriteString("MysqlPwd", SettingsTextCodec().Encode(config_.password).c_str()));
    Cleanup();
  }
  void TearDown() override {
    Cleanup();
    fs::remove_all(dir_);
  }
  void Cleanup() {
    if (!db_.IsOpen()) return;
    const std::string ours = "(id between " + std::to_string(base_) + " and " + std::to_string(base_ + 19) +
                             " or name like '" + NamePattern() + "')";
    db_.Query("delete from user_detail where id between " + std::to_string(base_) + " and " +
              std::to_string(base_ + 19));
    db_.Query("delete from user where " + ours);
  }

  std::string Name(const std::string& suffix) const { return prefix_ + suffix; }
  // Our names, with the prefix's "_" taken literally (a bare "_" would match
  // any character, and with it another process's names).
  std::string NamePattern() const { return prefix_.substr(0, prefix_.size() - 1) + "\\_%"; }
  std::string Id(int offset) const { return std::to_string(base_ + offset); }

  // Runs `KMapService user ARGS --settings FILE` with `input` on standard
  // input (a pipe, not a terminal).
  Result Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "user");
    args.insert(args.end(), {"--settings", settings_});
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return {-1, "", ""};
    pid_t child = fork();
    if (child == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv{const_cast<char*>(KMAP_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(KMAP_BINARY, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    Result result{-1, ReadAll(out[0]), ReadAll(err[0])};
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  // "id:name:passwd" of our accounts in id order, ";" between them.
  std::string Accounts() {
    SqlRows rows(db_, "select id,name,passwd from user where id between " + std::to_string(base_) + " and " +
                          std::to_string(base_ + 19) + " or name like '" + NamePattern() + "' order by id");
    std::string text;
    for (const SqlRow& row : rows)
      text += (text.empty() ? "" : ";") + std::to_string(row.Int(0) - base_) + ":" +
              row.Str(1).substr(prefix_.size()) + ":" + row.Str(2);
    return text;
  }

  int base_ = 0;
  std::string prefix_;
  fs::path dir_;
  std::string settings_;
};

// One line on stderr, nothing on stdout, a non-zero exit.
void ExpectRefused(const Result& r, const std::string& message) {
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

TEST_F(UserCommandTest, AddStoresTheAccountAndReportsTheIdStored) {
  Result r = Run({"add", Name("a"), "--id", Id(1), "--group", "7", "--device", "0x11", "--device", "0x22"},
                 "s3cr'et\\\r\nnot read\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "account " + Name("a") + " (id " + Id(1) + ") added with 2 device(s)\n");
  EXPECT_EQ(Accounts(), "1:a:s3cr'et\\");  // quote and backslash are text; CR LF is no part of it
  SqlRows rows(db_, "select groupid,loginlimit from user where id=" + Id(1));
  for (const SqlRow& row : rows) {
    EXPECT_EQ(row.Int(0), 7);
    uint64_t devices[] = {0x11, 0x22};
    EXPECT_EQ(row.Str(1), SettingsTextCodec().Encode(devices, sizeof devices));
  }
}

// The review's two cases: a second name with an existing id turned that
// account into the second; an existing name with a new id reported the new
// id while the row kept the old one.
TEST_F(UserCommandTest, ExistingNameOrIdIsRefusedUnlessReplaced) {
  ASSERT_EQ(Run({"add", Name("a"), "--id", Id(1)}, "one\n").code, 0);
  ASSERT_TRUE(db_.Query("update user set ctime=5 where id=" + Id(1)));
  const struct {
    std::vector<std::string> args;
    const char* password;
    std::string says;  // the whole stdout line, or a part of the stderr line
    const char* accounts;
  } steps[] = {
      {{"add", Name("b"), "--id", Id(1)},
       "two",
       "id " + Id(1) + " is account " + Name("a") + "; --replace",
       "1:a:one"},
      {{"add", Name("a"), "--id", Id(2)},
       "two",
       "the name " + Name("a") + " is account id " + Id(1),
       "1:a:one"},
      {{"add", Name("a"), "--id", Id(1)},
       "two",
       "account " + Name("a") + " (id " + Id(1) + ") exists",
       "1:a:one"},
      {{"add", Name("a"), "--id", Id(1), "--replace"},
       "two",
       "account " + Name("a") + " (id " + Id(1) + ") replaced with 0 device(s)\n",
       "1:a:two"},
      {{"add", Name("b"), "--id", Id(1), "--replace"},
       "three",
       "account " + Name("b") + " (id " + Id(1) + ") replaced with 0 device(s)\n",
       "1:b:three"},
      // --replace never moves a name to another id (ids key everything else).
      {{"add", Name("b"), "--id", Id(2), "--replace"},
       "four",
       "the name " + Name("b") + " is account id " + Id(1),
       "1:b:three"},
      {{"add", Name("c"), "--id", Id(2), "--replace"},
       "five",
       "account " + Name("c") + " (id " + Id(2) + ") added with 0 device(s)\n",
       "1:b:three;2:c:five"},
  };
  for (const auto& step : steps) {
    std::string shown;
    for (const std::string& a : step.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Result r = Run(step.args, std::string(step.password) + "\n");
    if (step.says.back() == '\n') {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, step.says);
    } else {
      ExpectRefused(r, step.says);
    }
    EXPECT_EQ(Accounts(), step.accounts);
  }
  EXPECT_EQ(DoAndGetSqlRowNum(db_, "select ctime from user where id=" + Id(1)), 5)
      << "replaced, not made anew";
}

TEST_F(UserCommandTest, PasswordComesFromStandardInputOnly) {
  const struct {
    std::vector<std::string> args;
    std::string input, says;
  } cases[] = {
      {{"add", Name("p"), "secret", "--id", Id(3)}, "", "give it on standard input"},
      {{"add", Name("p"), "--id", Id(3)}, "", "no password on standard input"},
      {{"add", Name("p"), "--id", Id(3)}, "\n", "the password takes 1 to 19 bytes"},
      {{"add", Name("p"), "--id", Id(3)}, std::string(20, 'x') + "\n", "the password takes 1 to 19 bytes"},
      {{"passwd", Name("p"), "secret"}, "", "give it on standard input"},
      {{"passwd"}, "", "expected: passwd NAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    ExpectRefused(Run(c.args, c.input), c.says);
    EXPECT_EQ(Accounts(), "");
  }
  // 19 bytes is the most a password takes; the line end is no part of it.
  ASSERT_EQ(Run({"add", Name("p"), "--id", Id(3)}, std::string(19, 'y') + "\n").code, 0);
  EXPECT_EQ(Accounts(), "3:p:" + std::string(19, 'y'));
}

// 9999 is the consoles' own id and owns the messages sent to the server.
TEST_F(UserCommandTest, ReservedIdsAreRefused) {
  for (const char* id : {"9999", "0", "-1", "-2147483648"}) {
    SCOPED_TRACE(id);
    ExpectRefused(Run({"add", Name("r"), "--id", id}, "pw\n"), std::string("id ") + id + " is reserved");
    EXPECT_EQ(DoAndGetSqlRowNum(db_, "select count(*) from user where name='" + Name("r") + "'"), 0);
  }
  ExpectRefused(Run({"add", Name("r"), "--id", "2147483648"}, "pw\n"), "--id takes a number");
}

TEST_F(UserCommandTest, ListPasswdAndDel) {
  ASSERT_EQ(Run({"add", Name("x"), "--id", Id(4), "--group", "3"}, "xpass\n").code, 0);
  ASSERT_EQ(Run({"add", Name("y"), "--id", Id(5)}, "ypass\n").code, 0);
  ASSERT_TRUE(db_.Query("insert into user_detail values (" + Id(4) + ",'x')"));

  Result list = Run({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out.rfind("id\tgroup\tname\n", 0), 0u) << list.out;
  EXPECT_NE(list.out.find("\n" + Id(4) + "\t3\t" + Name("x") + "\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\n" + Id(5) + "\t0\t" + Name("y") + "\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("pass"), std::string::npos) << "no passwords";

  Result passwd = Run({"passwd", Name("x")}, "newpass\n");
  EXPECT_EQ(passwd.code, 0) << passwd.err;
  EXPECT_EQ(passwd.out, "account " + Name("x") + " (id " + Id(4) + ") has a new password\n");
  EXPECT_EQ(Accounts(), "4:x:newpass;5:y:ypass");
  ExpectRefused(Run({"passwd", Name("nobody")}, "pw\n"), "no account named " + Name("nobody"));

  Result del = Run({"del", Name("x")});
  EXPECT_EQ(del.code, 0) << del.err;
  EXPECT_EQ(del.out, "account " + Name("x") + " (id " + Id(4) + ") deleted\n");
  EXPECT_EQ(Accounts(), "5:y:ypass");
  EXPECT_EQ(DoAndGetSqlRowNum(db_, "select count(*) from user_detail where id=" + Id(4)), 0);
  ExpectRefused(Run({"del", Name("x")}), "no account named " + Name("x"));
  ExpectRefused(Run({"del", Name("y"), "--id", Id(5)}), "go with add only");
  EXPECT_EQ(Accounts(), "5:y:ypass");
}

// Reads from the terminal's master side until `wanted` has been seen (or a
// few seconds passed); everything read is appended to `seen`.
bool ReadUntil(int master, const std::string& wanted, std::string* seen) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen->find(wanted) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) return seen->find(wanted) != std::string::npos;  // EIO once the child has gone
    seen->append(buffer, size_t(n));
  }
  return true;
}

TEST_F(UserCommandTest, TerminalIsAskedTwiceWithoutEcho) {
  ASSERT_EQ(Run({"add", Name("t"), "--id", Id(6)}, "old\n").code, 0);
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string name = Name("t");
    execl(KMAP_BINARY, KMAP_BINARY, "user", "passwd", name.c_str(), "--settings", settings_.c_str(), nullptr);
    _exit(127);
  }
  std::string seen;
  EXPECT_TRUE(ReadUntil(master, "password for " + Name("t") + ": ", &seen)) << seen;
  (void)!write(master, "typed-secret\n", 13);
  EXPECT_TRUE(ReadUntil(master, "(again): ", &seen)) << seen;
  (void)!write(master, "typed-secret\n", 13);
  if (!ReadUntil(master, "has a new password", &seen)) kill(child, SIGKILL);  // never hang the suite
  int status = 0;
  waitpid(child, &status, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_EQ(seen.find("typed-secret"), std::string::npos) << "echoed: " << seen;
  EXPECT_EQ(Accounts(), "6:t:typed-secret");
}

}  // namespace
