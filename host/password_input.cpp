#include "host/password_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// A line longer than this is not a password anyone means to give.
constexpr size_t kMaxLineBytes = 1024;

// One line from `fd`, byte by byte so nothing past the line is consumed.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  bool any = false;
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    if (line.size() < kMaxLineBytes) line.push_back(c);
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Echo is off before the first prompt appears, so nothing typed after it is
// shown, and back on at every way out. Typing ahead of the prompt is
// dropped, as other password prompts do.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd), saved_(tcgetattr(fd, &old_) == 0) {
    if (!saved_) return;
    termios quiet = old_;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd_, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    if (saved_) tcsetattr(fd_, TCSADRAIN, &old_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios old_{};
  bool saved_;
};

std::optional<std::string> Ask(const std::string& prompt) {
  fputs(prompt.c_str(), stderr);
  fflush(stderr);
  return ReadLine(STDIN_FILENO);
}

}  // namespace

std::optional<std::string> ReadPassword(const std::string& prompt, std::string* error) {
  if (!isatty(STDIN_FILENO)) {
    std::optional<std::string> line = ReadLine(STDIN_FILENO);
    if (!line) *error = "no password on standard input (give it as one line there)";
    return line;
  }
  EchoOff quiet(STDIN_FILENO);
  std::optional<std::string> first = Ask(prompt + ": ");
  if (!first) {
    *error = "no password was typed";
    return std::nullopt;
  }
  std::optional<std::string> again = Ask(prompt + " (again): ");
  if (!again || *again != *first) {
    *error = "the two passwords differ";
    return std::nullopt;
  }
  return first;
}
