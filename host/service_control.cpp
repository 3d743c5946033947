/*
 * Drives systemd for the KMapService unit through an injected systemctl runner. QueryState reads
 * the unit's load and active state plus the values the service left in the settings; StartStop
 * requests a change and polls QueryState until the target state or the time limit. Install and
 * Remove write or delete the unit file and launcher and enable or disable the unit. With a root
 * other than empty or "/", calls run offline with --root, the unit file's existence stands in for
 * the state, and nothing is started or stopped.
 */
#include "host/service_control.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/setting_values.h"
#include "host/program_replace.h"

namespace fs = std::filesystem;

namespace {

// Scans line by line for a line that begins with `property=` and returns the rest of that line;
// the first match wins, and a missing property gives an empty string. The "=" keeps "LoadState"
// from matching a longer property name.
std::string ValueOf(const std::string& text, const std::string& property) {
  const std::string prefix = property + "=";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0)
      return text.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return {};
}

// Writes `text` to `path` through a temporary file and a rename, so that a
// half-written file is never seen.
bool WriteWholeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::error_code error;
  // A failure to create the parent directory is not checked here; it shows up as a failed write
  // below.
  fs::create_directories(fs::path(path).parent_path(), error);
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!(out << text) || !out.flush()) return false;
  }
  // The mode is set on the temporary file before the rename, so the final path never appears with
  // other permissions.
  chmod(temporary.c_str(), mode);
  return rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

ServiceState ParseUnitState(const std::string& show_output) {
  const std::string load = ValueOf(show_output, "LoadState");
  const std::string active = ValueOf(show_output, "ActiveState");
  // not-found is tested before the empty check, so a missing unit reads as not installed rather
  // than as an unreadable answer; activating, deactivating or reloading fall through to kOther.
  if (load == "not-found") return ServiceState::kNotInstalled;
  if (load.empty() || active.empty()) return ServiceState::kQueryFailed;
  if (active == "active") return ServiceState::kRunning;
  if (active == "inactive" || active == "failed") return ServiceState::kStopped;
  return ServiceState::kOther;
}

ServiceControl::ServiceControl(SettingsStore store, ServiceLayout layout, Systemctl systemctl)
    : store_(std::move(store)), layout_(std::move(layout)), systemctl_(std::move(systemctl)) {}

SystemctlResult ServiceControl::Call(std::vector<std::string> args) {
  // Offline calls get --root=ROOT ahead of all other arguments.
  if (Offline()) args.insert(args.begin(), "--root=" + layout_.root);
  return systemctl_(args);
}

ServiceStatus ServiceControl::QueryState() {
  ServiceStatus status;
  if (Offline()) {
    // No service manager looks after another root: installed or not is all there is.
    status.state = fs::exists(layout_.UnitPath()) ? ServiceState::kStopped : ServiceState::kNotInstalled;
  } else {
    // Calls the runner directly, since this branch runs only online and needs no --root.
    SystemctlResult shown = systemctl_({"show", kUnitName, "--property=LoadState", "--property=ActiveState"});
    // Any nonzero exit of systemctl is read as an unreachable manager, whatever the cause.
    if (shown.status != 0) {
      status.state = ServiceState::kManagerUnavailable;
      return status;
    }
    status.state = ParseUnitState(shown.output);
  }
  // The settings values are filled in only for an installed unit whose state was read; otherwise
  // they keep their defaults of 0 and empty.
  if (status.state == ServiceState::kQueryFailed || status.state == ServiceState::kNotInstalled)
    return status;
  status.version = ReadInt(store_, "Version");
  status.run_error = ReadInt(store_, "RunError");
  status.run_error_text = ReadText(store_, "RunErrorText");
  return status;
}

bool ServiceControl::StartStop(bool stop) {
  const ServiceState target = stop ? ServiceState::kStopped : ServiceState::kRunning;
  const ServiceState now = QueryState().state;
  if (now == target) return true;
  // A service that is starting, stopping, not installed or unreadable is refused at once, not
  // waited out.
  if (now != ServiceState::kRunning && now != ServiceState::kStopped) return false;
  if (Offline()) return false;  // nothing runs under another root
  // --no-block returns as soon as the job is queued; the loop below does the waiting.
  if (Call({stop ? "stop" : "start", "--no-block", kUnitName}).status != 0) return false;
  // With the default step of 100 ms and limit of 5000 ms this is at most 50 polls, each after a
  // sleep, so the first check comes 100 ms after the request.
  for (auto waited = std::chrono::milliseconds(0); waited < wait_limit_; waited += poll_step_) {
    std::this_thread::sleep_for(poll_step_);
    if (QueryState().state == target) return true;
  }
  return false;
}

bool ServiceControl::Remove() {
  // The results of stop, disable and reload are ignored; only the unit file's absence decides
  // success, so removing an already stopped or disabled unit still succeeds.
  StartStop(true);
  Call({"disable", kUnitName});
  std::error_code error;
  // The error_code overloads keep missing files from throwing.
  fs::remove(layout_.UnitPath(), error);
  fs::remove(layout_.DesktopLauncherPath(), error);
  if (!Offline()) Call({"daemon-reload"});
  return !fs::exists(layout_.UnitPath());
}

bool ServiceControl::CopyProgram() {
  const std::string target = layout_.UnderRoot(layout_.ServiceExecutable());
  std::error_code error;
  fs::create_directories(fs::path(target).parent_path(), error);
  const std::string source = RunningExecutable();
  // When the running program already is the installed file there is nothing to copy; if the target
  // does not exist yet, this is false and the copy goes ahead.
  if (fs::equivalent(source, target, error)) return true;
  // A copy beside it and a rename: the running service keeps its old file.
  const std::string temporary = target + ".new";
  if (!fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, error)) return false;
  chmod(temporary.c_str(), 0755);
  return rename(temporary.c_str(), target.c_str()) == 0;
}

bool ServiceControl::WriteDesktopLauncher() {
  const std::string text = std::string(
                               "[Desktop Entry]\n"
                               "Type=Application\n"
                               "Name=KMapService\n"
                               "Comment=KMapService management console\n"
                               "Terminal=true\n"
                               "Exec=") +
                           QuoteUnitArgument(layout_.ServiceExecutable()) + "\n";
  return WriteWholeFile(layout_.DesktopLauncherPath(), text, 0644);
}

bool ServiceControl::Install(bool desktop_launcher) {
  std::error_code error;
  fs::create_directories(layout_.UnderRoot(layout_.InstallDirectory()), error);
  CopyProgram();
  // The unit needs an absolute settings path because it runs the service with the install
  // directory as its working directory.
  const std::string settings = fs::absolute(store_.path(), error).string();
  if (!WriteWholeFile(layout_.UnitPath(), ServiceUnitText(layout_, settings), 0644)) return false;
  // Offline installs skip daemon-reload, since no manager runs for that root.
  if (!Offline() && Call({"daemon-reload"}).status != 0) return false;
  // Enable goes through Call, so an offline root gets a --root enable.
  if (Call({"enable", kUnitName}).status != 0) return false;
  if (desktop_launcher) WriteDesktopLauncher();
  // Version is written only after the unit has been enabled.
  WriteInt(store_, "Version", kInstalledServiceVersion);
  return true;
}
