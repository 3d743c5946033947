// LogViewer: the run-log viewer and its path and search dialogs, without
// the page. It pages through this process's run log 100 lines at a time,
// newest first, searches it, clears it and moves it.
// Calls are serialised by the console server.
#pragma once
#include <cstdint>
#include <string>

#include "config/settings_store.h"
#include "console/dialog_reply.h"
#include "foundation/run_log.h"

struct LogView {
  std::string path;       // the log file
  std::string size_line;  // "<size>  /  <limit>MB"
  std::string text;       // the page or the search result
  int page = 0;
};

class LogViewer {
 public:
  static constexpr int kLinesPerPage = 100;

  LogViewer(SettingsStore store, RunLog* run_log);

  // Path, size line and page 0.
  LogView Refresh();
  // Next (older) and previous (newer) page; a message when there is none.
  DialogReply NextPage(LogView* view);
  DialogReply PreviousPage(LogView* view);
  // The search dialog's OK: the message that keeps it open, else the result in *view.
  DialogReply Search(const std::string& keyword, LogView* view);
  // Asks first; on Yes deletes the log and starts it again with one line.
  DialogReply ClearAll(Answer answer, LogView* view);

  // What the path dialog opens with: the current path and the stored size (100 for 0).
  std::string PathShown() const { return run_log_->path(); }
  int SizeShown() const;
  // The path dialog's OK: the message that keeps it open, else the change is made.
  DialogReply ChangePathAndSize(const std::string& path, int64_t size_mb, LogView* view);

 private:
  bool ShowPage(int page, LogView* view);
  void Fill(LogView* view);

  SettingsStore store_;
  RunLog* run_log_;
  int current_page_ = 0;
  int64_t position_ = 0;
};
