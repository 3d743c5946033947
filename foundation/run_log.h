// RunLog: the operator's log, one per process.
//
// Lines look like the diagnostic log's ("[YYYY/MM/DD hh:mm:ss]  message").
// The file stays below its size limit: when it reaches the limit, everything
// but the newest three quarters is cut away at a line boundary. It is read
// back newest line first, a page at a time, and searched for a keyword.
// Appends, trims and page reads take the run-log lock; Search does not.
// Safe to call from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/event_lock.h"

struct RunLogSettings {
  std::string path;        // never empty after loading
  uint32_t size_mb = 100;  // effective limit in megabytes
};

// $LOGS_DIRECTORY/KMapService.log under a unit with LogsDirectory=, else
// "/var/log/KMapService.log" for root, else "KMapService.log" in the user's
// state folder (foundation/state_folder.h), made on the first write. The file
// is created owner-only and never opened through a symbolic link.
std::string DefaultRunLogPath();

class RunLog {
 public:
  explicit RunLog(RunLogSettings settings);

  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Up to `lines` lines (100 when 0), newest first, each followed by CR LF.
  // Without `continued` it starts at the end of the file; with it, at
  // `*position` from the previous call, and returns nothing when that is 0.
  std::optional<std::string> ReadPage(bool continued, int lines, int64_t* position);

  // The newest lines (at most 100) containing `keyword`.
  std::optional<std::string> Search(const std::string& keyword);

  // Deletes the file; the next Write creates it again.
  bool Clear();

  // Deletes the file at the current path and switches to `settings`.
  void Relocate(RunLogSettings settings);
  // Switches to `settings` and keeps the file (a new size limit, or settings
  // reloaded after another process changed them).
  void Reload(RunLogSettings settings);

  std::string path() const;
  uint64_t LimitBytes() const;
  // Appends and trims that failed (a full disk, a folder that went away),
  // and whether the last attempt failed. Safe from any thread.
  uint64_t WriteFailures() const { return failures_.load(); }
  bool Failing() const { return failing_.load(); }

 private:
  void TrimIfFull();
  void Append(const char* message);
  void NoteWrite(bool ok, int error, const char* what);

  mutable EventLock lock_;
  RunLogSettings settings_;
  std::atomic<uint64_t> failures_{0};
  std::atomic<bool> failing_{false};
};
