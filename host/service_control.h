// ServiceControl: the installed service seen from outside, through systemd.
//
// Query, start, stop, install and remove the unit KMapService.service. Every
// call to the service manager goes through the Systemctl runner given at
// construction. With an installation root other than "/" the unit is
// enabled and disabled offline (systemctl --root), which needs no running
// systemd. Not thread-safe; each caller makes its own instance.
#pragma once
#include <chrono>
#include <string>

#include "config/settings_store.h"
#include "host/service_unit.h"
#include "host/systemctl.h"

enum class ServiceState {
  kManagerUnavailable = -1,  // systemctl cannot reach a service manager
  kQueryFailed = -2,         // it answered, but not with a state this program knows how to read
  kNotInstalled = 1,
  kRunning = 2,
  kStopped = 3,  // inactive, or failed (a failed start leaves RunError behind)
  kOther = 4,    // starting, stopping, reloading
};

struct ServiceStatus {
  ServiceState state = ServiceState::kQueryFailed;
  int version = 0;             // `Version`, read when the state could be read
  int run_error = 0;           // `RunError`, likewise
  std::string run_error_text;  // `RunErrorText`: why the last start failed
};

class ServiceControl {
 public:
  ServiceControl(SettingsStore store, ServiceLayout layout = {}, Systemctl systemctl = RunSystemctl);

  ServiceStatus QueryState();

  // Starts (stop = false) or stops the service and waits, polling every
  // poll step, until it is running or stopped; false when it is in another
  // state, a request fails or the wait runs out. Starting a running or
  // stopping a stopped service succeeds at once.
  bool StartStop(bool stop);

  // Stops the service, disables it and deletes its unit. True when the unit
  // is gone.
  bool Remove();

  // Copies the running program into the install directory (a failed copy is
  // tolerated: an older copy may still serve), writes and enables the unit
  // and stores `Version`. False when the unit cannot be written or enabled.
  // `desktop_launcher` also writes a .desktop launcher for the console.
  bool Install(bool desktop_launcher);

  // For tests: the poll step and the longest wait of StartStop.
  void SetWaits(std::chrono::milliseconds step, std::chrono::milliseconds limit) {
    poll_step_ = step;
    wait_limit_ = limit;
  }
  const ServiceLayout& layout() const { return layout_; }

 private:
  SystemctlResult Call(std::vector<std::string> args);
  bool Offline() const { return !(layout_.root.empty() || layout_.root == "/"); }
  bool CopyProgram();
  bool WriteDesktopLauncher();

  SettingsStore store_;
  ServiceLayout layout_;
  Systemctl systemctl_;
  std::chrono::milliseconds poll_step_{100};
  std::chrono::milliseconds wait_limit_{5000};
};

// The state of `systemctl show -p LoadState -p ActiveState` output.
ServiceState ParseUnitState(const std::string& show_output);
