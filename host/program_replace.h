// Program replacement and relaunch: putting an upgraded program in place of
// the running one and starting it.
//
// The running program is <dir>/KMapService. A replacement moves it aside to
// <dir>/KMapService.tmp.exe (the left-over, deleted by the next process
// started with "-i") and renames the new file to <dir>/KMapService. Nothing
// is moved unless the new file is an ELF executable for the machine the
// running program was built for, and a failed rename puts the old program
// back, so a refused upgrade leaves the running program as it was.
#pragma once
#include <functional>
#include <string>
#include <vector>

constexpr const char* kProgramFileName = "KMapService";
constexpr const char* kUnitName = "KMapService.service";

// The running executable (/proc/self/exe) and its directory.
std::string RunningExecutable();
std::string DirectoryOf(const std::string& path);

// <dir>/KMapService and its left-over name "%s.tmp.exe".
std::string ProgramTarget(const std::string& dir);
std::string LeftOverProgram(const std::string& dir);

// Whether `path` is an ELF executable whose class, byte order and machine
// are those of `reference` (normally the running executable).
bool IsProgramLike(const std::string& path, const std::string& reference);

// Deletes the left-over, moves the target aside and renames `new_program`
// to the target. False with a run-log line in *error when `new_program` is
// no program for this machine or a rename fails; the target is then what it
// was before the call.
bool SwapProgram(const std::string& dir, const std::string& new_program, std::string* error);

// Starts `file` as a process of its own (new session, not waited for) in
// `dir` with `args` (argv[1...]). False when it could not be started. The
// caller is about to end: the child is left to init then.
bool LaunchDetached(const std::string& file, const std::string& dir, const std::vector<std::string>& args);

// How the running program was started, which decides how it is restarted.
enum class RunMode {
  kApplication,  // started by a user: the new program is launched with "-i 0" and this one ends
  kService,      // a systemd unit: the service manager restarts the unit, so it keeps tracking it
};
// kService when systemd started this process (it sets INVOCATION_ID).
RunMode DetectRunMode();

// Runs a command line (argv) and returns its exit status; tests swap in a
// recorder where no systemd runs.
using CommandRunner = std::function<int(const std::vector<std::string>& argv)>;
int RunCommandLine(const std::vector<std::string>& argv);

// Starts the replaced program. kApplication: launches `executable` with
// `args` followed by "-i" "0" (the caller then ends this process).
// kService: asks systemd, without waiting, to restart the unit, which stops
// this process and starts the new program. False when that could not be done.
bool RelaunchProgram(const std::string& executable, RunMode mode, const std::vector<std::string>& args,
                     const CommandRunner& run = RunCommandLine);
