// BrowserHandoff: opens the console in the user's browser without putting a
// secret on a command line, where every local user can read it
// (/proc/PID/cmdline) for as long as the browser runs.
//
// The address with its one-time code goes into a small page that only this
// user can read (mode 0600 in a fresh 0700 folder under $XDG_RUNTIME_DIR, or
// $TMPDIR, or /tmp); the opener (xdg-open) gets that page's path, and the
// page forwards the browser to the address. The page and its folder go when
// the object is destroyed.
#pragma once
#include <functional>
#include <string>
#include <vector>

class BrowserHandoff {
 public:
  // Starts `program` with `args` (argv[1...]) without waiting for it; false
  // when it could not be started. Tests swap in a recorder.
  using Launcher = std::function<bool(const std::string& program, const std::vector<std::string>& args)>;
  static bool LaunchDetachedProgram(const std::string& program, const std::vector<std::string>& args);

  explicit BrowserHandoff(Launcher launcher = LaunchDetachedProgram) : launcher_(std::move(launcher)) {}
  ~BrowserHandoff();
  BrowserHandoff(const BrowserHandoff&) = delete;
  BrowserHandoff& operator=(const BrowserHandoff&) = delete;

  // Writes the page that forwards to `address` and runs `opener` with the
  // page's path as its only argument. False with *error when the page could
  // not be written or the opener not started. Call once.
  bool Open(const std::string& opener, const std::string& address, std::string* error);
  // The page's path; empty before Open.
  const std::string& PagePath() const { return page_; }

 private:
  Launcher launcher_;
  std::string folder_;
  std::string page_;
};
