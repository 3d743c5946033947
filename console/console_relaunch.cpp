/*
 * Passes the console's token and cookie value across an execv. ExecWithSecrets writes them as two
 * lines into a pipe, leaves the read end open for the new program and puts its descriptor number
 * in an environment variable. TakeCarriedSecrets then reads that descriptor to its end, closes it,
 * removes the variable and splits the lines.
 */
#include "console/console_relaunch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kSecretsVariable = "KMAP_CONSOLE_SECRETS_FD";

}  // namespace

ConsoleSecrets TakeCarriedSecrets() {
  ConsoleSecrets secrets;
  const char* named = getenv(kSecretsVariable);
  if (!named) return secrets;
  const int fd = atoi(named);
  unsetenv(kSecretsVariable);
  // Descriptors 0 to 2 are the standard streams, and text atoi cannot read gives 0, so both yield
  // empty secrets.
  if (fd <= 2) return secrets;
  std::string text;
  char chunk[256];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
  close(fd);
  // "token\ncookie\n"; anything else is ignored and new secrets are made.
  const size_t first = text.find('\n');
  // Example: "abc\nxyz\n" gives first 3 and second 7, so the token is "abc" and the cookie "xyz".
  // Fewer than two newlines leaves both empty.
  const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  if (second == std::string::npos) return secrets;
  secrets.token = text.substr(0, first);
  secrets.cookie = text.substr(first + 1, second - first - 1);
  return secrets;
}

void ExecWithSecrets(const std::string& program, const std::vector<std::string>& args,
                     const ConsoleSecrets& secrets, std::string* error) {
  int ends[2];
  if (pipe(ends) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return;
  }
  // A pipe holds far more than the two lines: the write does not block.
  const std::string text = secrets.token + "\n" + secrets.cookie + "\n";
  const bool written = write(ends[1], text.data(), text.size()) == ssize_t(text.size());
  close(ends[1]);
  if (!written) {
    close(ends[0]);
    *error = "the console's secrets could not be passed on";
    return;
  }
  // Clearing the descriptor flags drops close-on-exec.
  fcntl(ends[0], F_SETFD, 0);  // the read end survives the exec
  setenv(kSecretsVariable, std::to_string(ends[0]).c_str(), 1);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  *error = "cannot start " + program + ": " + strerror(errno);
  unsetenv(kSecretsVariable);
  close(ends[0]);
}
