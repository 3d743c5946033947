/*
 * Checks, swaps and restarts the program file for an upgrade. IsProgramLike compares the ELF
 * header of a candidate with that of /proc/self/exe. SwapProgram then renames the current target
 * aside and the candidate into place, restoring the target when the second rename fails.
 * RelaunchProgram restarts either through systemctl or by spawning the target detached with "-i
 * 0". That flag lets the new process delete the left-over file.
 */
#include "host/program_replace.h"

#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// The identifying part of an ELF header: e_ident, e_type and e_machine.
struct ElfIdentity {
  // These fields follow one another at the start of both 32-bit and 64-bit ELF headers, so one
  // read serves both classes.
  unsigned char ident[EI_NIDENT];
  uint16_t type;
  uint16_t machine;
};

bool ReadElfIdentity(const std::string& path, ElfIdentity* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, out, sizeof *out);
  close(fd);
  // A file shorter than the struct or without the ELF magic is refused.
  return n == ssize_t(sizeof *out) && std::memcmp(out->ident, ELFMAG, SELFMAG) == 0;
}

// The pointers point into `args`' strings, which must outlive the returned vector; the trailing
// null ends argv.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::string RunningExecutable() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/opt/k/KMapService" gives "/opt/k", "/KMapService" gives "/", "KMapService" gives ".".
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ProgramTarget(const std::string& dir) {
  return dir + "/" + kProgramFileName;
}

std::string LeftOverProgram(const std::string& dir) {
  return ProgramTarget(dir) + ".tmp.exe";
}

bool IsProgramLike(const std::string& path, const std::string& reference) {
  ElfIdentity candidate, running;
  if (!ReadElfIdentity(path, &candidate) || !ReadElfIdentity(reference, &running)) return false;
  // Byte order first: the type and machine fields are read in it.
  if (candidate.ident[EI_CLASS] != running.ident[EI_CLASS] ||
      candidate.ident[EI_DATA] != running.ident[EI_DATA])
    return false;
  // ET_DYN also covers position-independent executables.
  const bool executable = candidate.type == ET_EXEC || candidate.type == ET_DYN;
  return executable && candidate.machine == running.machine;
}

bool SwapProgram(const std::string& dir, const std::string& new_program, std::string* error) {
  const std::string target = ProgramTarget(dir), left_over = LeftOverProgram(dir);
  if (!IsProgramLike(new_program, RunningExecutable())) {
    *error = "Upgrading service fail, [" + new_program + "] is inavlid";
    return false;
  }
  // Clears the way for the rename below; a missing file is no problem.
  unlink(left_over.c_str());
  if (rename(target.c_str(), left_over.c_str()) != 0) {
    *error = "Upgrading service fail, can't replace [" + target + "], " + strerror(errno);
    return false;
  }
  if (rename(new_program.c_str(), target.c_str()) != 0) {
    *error = "Upgrading service fail, can't replace [" + target + "], " + strerror(errno);
    // Puts the old program back under its name.
    rename(left_over.c_str(), target.c_str());
    return false;
  }
  return true;
}

bool LaunchDetached(const std::string& file, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all{file};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = Argv(all);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // A glibc extension: the child starts in `dir`.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // A session of its own: the program outlives this process and its terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid;
  // glibc reports a failed exec here, so a program that cannot start is noticed.
  int rc = posix_spawn(&pid, file.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

RunMode DetectRunMode() {
  return std::getenv("INVOCATION_ID") ? RunMode::kService : RunMode::kApplication;
}

int RunCommandLine(const std::vector<std::string>& args) {
  std::vector<char*> argv = Argv(args);
  pid_t pid;
  // Searches PATH for argv[0], so "systemctl" needs no full path.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  // A child ended by a signal counts as failure, -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool RelaunchProgram(const std::string& executable, RunMode mode, const std::vector<std::string>& args,
                     const CommandRunner& run) {
  // With --no-block, systemctl returns without waiting for the restart job, which stops this very
  // process.
  if (mode == RunMode::kService) return run({"systemctl", "--no-block", "restart", kUnitName}) == 0;
  std::vector<std::string> all = args;
  all.push_back("-i");
  all.push_back("0");
  return LaunchDetached(executable, DirectoryOf(executable), all);
}
