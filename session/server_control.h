// ServerControl: what the console's settings and upgrade commands change
// beyond the session, implemented by the host (the server object), which
// owns the settings store, the map-data thread and the database threads.
//
// Every operation is called on the command thread with NO slot lock held:
// restarting the database threads waits for them, and a database thread may
// be waiting for an administrator's slot to broadcast to it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "config/login_settings.h"
#include "protocol/admin_records.h"
#include "protocol/server_state.h"

class ServerControl {
 public:
  virtual ~ServerControl() = default;

  // 103: stores the map-service keys of `block` and the machine list, then
  // rebuilds the map table and restarts the map-data thread.
  virtual void WriteMapServiceSettings(const tagServerState& block,
                                       const std::vector<MapClientEntry>& machines) = 0;
  // 105: stores the database keys and restarts the database threads.
  virtual void WriteDatabaseSettings(const tagDbSettingsRecord& record) = 0;
  // 107: stores the login map and the login information text.
  virtual void WriteLoginMap(const tagServerState& block) = 0;

  // The directory of the running executable, where uploads are unpacked.
  virtual std::string ProgramDirectory() = 0;
  // Puts the unpacked program `path` in place of the running one. False,
  // with a line for the run log in *error, when `path` is not a program for
  // this machine or the files cannot be swapped; the running program is then
  // untouched.
  virtual bool ReplaceProgram(const std::string& path, std::string* error) = 0;
  // Starts the replaced program and ends or restarts this one (soon, not
  // within the call: the answer to the console is written first).
  virtual void Relaunch() = 0;
};
