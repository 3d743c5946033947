// Opening the browser: the opener's command line carries a private page's
// path, never the address with its code.
#include "console/browser_handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "console_fixture.h"

namespace {

// Points XDG_RUNTIME_DIR at the test folder for each test and restores the earlier value, or its
// absence, afterwards, so the page is created under dir_.
class BrowserHandoffTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // The runtime folder decides where the page goes; the test's own folder
    // keeps it apart from a desktop session's.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    // The value is copied because the string getenv returned may change once setenv runs.
    if (runtime) saved_runtime_ = runtime;
    had_runtime_ = runtime != nullptr;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_runtime_)
      setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    ConsoleFixture::TearDown();
  }

  std::string saved_runtime_;
  bool had_runtime_ = false;
};

// Returns 0 when lstat fails, so a missing path tests as neither folder nor file. lstat does not
// follow links, so a link never passes as a regular file.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The launcher is a lambda that only records its arguments, so no browser starts. Its single
// argument must be the page path, which contains neither "code" nor the secret.
TEST_F(BrowserHandoffTest, TheOpenerGetsOnlyAPrivatePage) {
  const std::string address = "http://127.0.0.1:4242/?code=0123456789abcdef0123456789abcdef";
  std::string program;
  std::vector<std::string> args;
  std::string page, folder;
  {
    BrowserHandoff handoff([&](const std::string& p, const std::vector<std::string>& a) {
      program = p;
      args = a;
      return true;
    });
    std::string error;
    ASSERT_TRUE(handoff.Open("/usr/bin/xdg-open", address, &error)) << error;
    page = handoff.PagePath();
    folder = std::filesystem::path(page).parent_path().string();
    EXPECT_EQ(program, "/usr/bin/xdg-open");
    ASSERT_EQ(args, std::vector<std::string>{page});
    EXPECT_EQ(page.find("code"), std::string::npos);
    EXPECT_EQ(page.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(std::filesystem::path(folder).parent_path(), dir_);

    EXPECT_TRUE(S_ISDIR(ModeOf(folder)));
    // The folder is 0700 and the page 0600, so only the owner can read the page that holds the
    // address.
    EXPECT_EQ(ModeOf(folder) & 0777, 0700u);
    EXPECT_TRUE(S_ISREG(ModeOf(page)));
    EXPECT_EQ(ModeOf(page) & 0777, 0600u);
    std::stringstream text;
    text << std::ifstream(page).rdbuf();
    EXPECT_NE(text.str().find("<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">"),
              std::string::npos)
        << text.str();
  }
  // The checks follow the inner block: leaving it destroys the handoff, and the page and its
  // folder must be gone by then.
  EXPECT_FALSE(std::filesystem::exists(page)) << "the page goes with the console";
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(BrowserHandoffTest, AnOpenerThatDoesNotStartIsReported) {
  BrowserHandoff handoff([](const std::string&, const std::vector<std::string>&) { return false; });
  std::string error;
  // A launcher that returns false gives false and an error text naming the program.
  EXPECT_FALSE(handoff.Open("/nonexistent/opener", "http://127.0.0.1:1/?code=x", &error));
  EXPECT_EQ(error, "cannot start /nonexistent/opener");
  // The real launcher reports a program that cannot run too.
  BrowserHandoff real;
  EXPECT_FALSE(real.Open("/nonexistent/opener", "http://127.0.0.1:1/?code=x", &error));
}

}  // namespace
