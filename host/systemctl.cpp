/*
 * Spawns systemctl from PATH with its standard output on a pipe and its standard error on
 * /dev/null, reads the pipe to end of file, then reaps the child. The status stays -1 when the
 * pipe, the spawn or the wait fails, or when the child ends by a signal.
 */
#include "host/systemctl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

SystemctlResult RunSystemctl(const std::vector<std::string>& args) {
  SystemctlResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  std::vector<std::string> all{"systemctl"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Its complaints (no systemd, no bus) are read from the exit status instead.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed so that read sees end of file once the child exits.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return result;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}
