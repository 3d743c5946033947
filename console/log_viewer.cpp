/*
 * Pages, searches, clears and moves the run log for the console's viewer dialogs. ShowPage reads
 * backwards through RunLog::ReadPage and keeps the read position and page number between calls, so
 * one step older continues from the saved position while any other move reads again from the end.
 * Fill adds the path and size line to each view. Path and size changes are written to the settings
 * store first and then handed to the run log, which rereads them from the store.
 */
#include "console/log_viewer.h"

#include "config/run_log_settings.h"
#include "config/setting_values.h"
#include "foundation/file_util.h"
#include "foundation/text_util.h"
#include "i18n/localization.h"

namespace {
// Shown in place of a stored LogMaxSize of 0.
constexpr int kDefaultSizeMb = 100;
constexpr size_t kKeywordLimit = 1023;  // the keyword field held 1024 bytes with its NUL
constexpr int kLargestSizeMb = 2047;    // what the run log accepts as a limit
}  // namespace

LogViewer::LogViewer(SettingsStore store, RunLog* run_log) : store_(std::move(store)), run_log_(run_log) {}

int LogViewer::SizeShown() const {
  const int32_t stored = ReadInt(store_, "LogMaxSize");
  return stored == 0 ? kDefaultSizeMb : stored;
}

void LogViewer::Fill(LogView* view) {
  view->path = run_log_->path();
  const int64_t bytes = FileSize(view->path.c_str());
  // A negative FileSize result, such as for a missing file, is shown as size 0.
  view->size_line = SizeText(bytes < 0 ? 0 : bytes) + "  /  " + std::to_string(SizeShown()) + "MB";
  view->page = current_page_;
}

// Page n is the n-th run of 100 lines from the end. The next page continues
// from the saved position; any other page is read again from the end.
bool LogViewer::ShowPage(int page, LogView* view) {
  std::optional<std::string> text;
  // A local copy, so a failed read leaves position_ as it was.
  int64_t position = position_;
  if (page == current_page_ + 1 && page > 0) {
    text = run_log_->ReadPage(true, kLinesPerPage, &position);
  } else {
    text = run_log_->ReadPage(false, kLinesPerPage, &position);
    // Going back from page 4 to page 3 reads page 0 and then three more pages; the loop stops
    // early once a read returns nothing.
    for (int step = 1; step <= page && text; ++step)
      text = run_log_->ReadPage(true, kLinesPerPage, &position);
  }
  if (!text) {
    // An unreadable page 0, such as an empty log, shows as empty text; any other page fails and
    // leaves the view, current_page_ and position_ untouched.
    if (page != 0) return false;
    text = "";
  }
  position_ = position;
  current_page_ = page;
  view->text = *text;
  Fill(view);
  return true;
}

LogView LogViewer::Refresh() {
  LogView view;
  ShowPage(0, &view);
  return view;
}

DialogReply LogViewer::NextPage(LogView* view) {
  DialogReply reply;
  // On failure the view keeps the page it had and only the message is returned.
  if (!ShowPage(current_page_ + 1, view)) reply.message = Text("UTF8_ALREADY_LAST_PAGE");
  return reply;
}

DialogReply LogViewer::PreviousPage(LogView* view) {
  DialogReply reply;
  if (current_page_ == 0)
    reply.message = Text("UTF8_ALREADY_FIRST_PAGE");
  else
    ShowPage(current_page_ - 1, view);
  return reply;
}

DialogReply LogViewer::Search(const std::string& keyword, LogView* view) {
  DialogReply reply;
  if (keyword.empty()) {
    reply.message = LabelText("UTF8_KEYWORD") + EmptyFieldText();
    return reply;
  }
  // The result is not a page, so paging starts again at page 0.
  current_page_ = 0;
  // The keyword is cut to 1023 bytes, then bytes are dropped while the byte just after the cut is
  // a UTF-8 continuation byte: with a three-byte character starting at byte 1022, byte 1023 is a
  // continuation, so the cut shrinks to 1022 bytes and ends before that character.
  std::string cut = keyword.substr(0, kKeywordLimit);
  while (!cut.empty() && cut.size() < keyword.size() && (uint8_t(keyword[cut.size()]) & 0xC0) == 0x80)
    cut.pop_back();  // never half a character
  // A failed search shows empty text.
  view->text = run_log_->Search(cut).value_or("");
  Fill(view);
  return reply;
}

DialogReply LogViewer::ClearAll(Answer answer, LogView* view) {
  DialogReply reply;
  if (!answer) {
    reply.ask = Format("UTF8_FMT_SURE_TO_S", Text("UTF8_CLEAR_ALL_LOG").c_str());
    return reply;
  }
  // No does nothing and returns an empty reply.
  if (!*answer) return reply;
  // The file starts again, so the saved read position no longer applies.
  position_ = 0;
  run_log_->Clear();
  run_log_->Write("Delete all logs");
  *view = Refresh();
  return reply;
}

DialogReply LogViewer::ChangePathAndSize(const std::string& path, int64_t size_mb, LogView* view) {
  DialogReply reply;
  // The path names the file this process writes and, when it moves, the one
  // it deletes: only a plain absolute path is taken.
  if (path.empty() || path[0] != '/' || path.find('\n') != std::string::npos || path.size() > 255) {
    reply.message = Format("UTF8_FMT_S_ENTERED_INVALID", Text("UTF8_PATH").c_str());
    return reply;
  }
  // Accepted sizes are 1..2047 MB; the path is checked first, so only one message is shown.
  if (size_mb < 1 || size_mb > kLargestSizeMb) {
    reply.message = Format("UTF8_FMT_S_ENTERED_INVALID", Text("UTF8_MAX_SPACE").c_str());
    return reply;
  }
  const std::string old_path = run_log_->path();
  // The raw stored value, possibly 0: typing 100 while 0 is stored counts as a change and writes
  // 100.
  const int old_size = ReadInt(store_, "LogMaxSize");
  const bool path_changed = path != old_path;
  if (!path_changed && size_mb == old_size) {
    *view = Refresh();
    return reply;
  }
  WriteText(store_, "LogPath", path);
  WriteInt(store_, "LogMaxSize", int32_t(size_mb));
  // Both calls read the settings just written, so the two writes above must come before them.
  if (path_changed)
    run_log_->Relocate(LoadRunLogSettings(store_));
  else
    run_log_->Reload(LoadRunLogSettings(store_));
  std::string detail;
  // For example "path:[/a.log] -> [/b.log], size:[0] -> [100]".
  if (path_changed) detail = "path:[" + old_path + "] -> [" + path + "]";
  if (size_mb != old_size)
    detail += (detail.empty() ? "" : ", ") + std::string("size:[") + std::to_string(old_size) + "] -> [" +
              std::to_string(size_mb) + "]";
  run_log_->Write("Change service log path or size : %s", detail.c_str());
  // The log has been moved or reloaded, so paging starts again from the end.
  position_ = 0;
  *view = Refresh();
  return reply;
}
