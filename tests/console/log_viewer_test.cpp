// The run-log viewer: pages, search, clear, path and size change.
#include "console/log_viewer.h"

#include "config/run_log_settings.h"
#include "console_fixture.h"
#include "foundation/file_util.h"

namespace {

// Each test gets a fresh log and viewer over the fixture's store. The base SetUp runs first,
// before the log's settings are read from that store, and the viewer reads the same log the test
// writes to.
class LogViewerTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    log_ = std::make_unique<RunLog>(LoadRunLogSettings(store_));
    viewer_ = std::make_unique<LogViewer>(store_, log_.get());
  }
  // The text of the first line shown.
  static std::string FirstLine(const LogView& view) {
    const size_t start = view.text.find("]  ");
    return start == std::string::npos ? "" : view.text.substr(start + 3, view.text.find('\r') - start - 3);
  }
  std::unique_ptr<RunLog> log_;
  std::unique_ptr<LogViewer> viewer_;
};

// An empty log has no text and a size of 0 B against the 100MB limit. Both page moves refuse with
// a message instead of changing the page.
TEST_F(LogViewerTest, EmptyLogShowsAnEmptyFirstPage) {
  LogView view = viewer_->Refresh();
  EXPECT_EQ(view.text, "");
  EXPECT_EQ(view.size_line, "0 B  /  100MB");
  EXPECT_EQ(viewer_->NextPage(&view).message, "Already in the last page");
  EXPECT_EQ(viewer_->PreviousPage(&view).message, "Already in the first page");
}

TEST_F(LogViewerTest, PagesGoBackAndForth) {
  for (int i = 0; i < 250; ++i) log_->Write("line %d", i);
  LogView view = viewer_->Refresh();
  EXPECT_EQ(FirstLine(view), "line 249");
  EXPECT_EQ(viewer_->NextPage(&view).message, "");
  EXPECT_EQ(view.page, 1);
  EXPECT_EQ(FirstLine(view), "line 149");
  EXPECT_EQ(viewer_->NextPage(&view).message, "");
  EXPECT_EQ(FirstLine(view), "line 49");
  // On the last page NextPage only reports, and the page stays at 2.
  EXPECT_EQ(viewer_->NextPage(&view).message, "Already in the last page");
  EXPECT_EQ(view.page, 2);
  EXPECT_EQ(viewer_->PreviousPage(&view).message, "");
  EXPECT_EQ(view.page, 1);
  EXPECT_EQ(FirstLine(view), "line 149");
  viewer_->PreviousPage(&view);
  EXPECT_EQ(FirstLine(view), "line 249");
}

TEST_F(LogViewerTest, SearchNeedsAKeyword) {
  log_->Write("login alice");
  log_->Write("login bob");
  LogView view = viewer_->Refresh();
  // An empty keyword is refused. A real one keeps only the lines that contain it, so "alice" drops
  // out.
  EXPECT_EQ(viewer_->Search("", &view).message, "Keyword cannot be empty");
  EXPECT_EQ(viewer_->Search("bob", &view).message, "");
  EXPECT_NE(view.text.find("login bob"), std::string::npos);
  EXPECT_EQ(view.text.find("alice"), std::string::npos);
}

TEST_F(LogViewerTest, ClearAsksThenLeavesOneLine) {
  log_->Write("old line");
  LogView view = viewer_->Refresh();
  // With no answer ClearAll returns a question; No keeps the log. Yes empties it and writes a
  // single "Delete all logs" line.
  EXPECT_EQ(viewer_->ClearAll(std::nullopt, &view).ask, "Are you sure to Clear all log");
  viewer_->ClearAll(false, &view);
  EXPECT_NE(view.text.find("old line"), std::string::npos);
  viewer_->ClearAll(true, &view);
  EXPECT_EQ(FirstLine(view), "Delete all logs");
  EXPECT_EQ(view.text.find("old line"), std::string::npos);
}

TEST_F(LogViewerTest, ConfirmingTheDefaultsStoresTheSize) {
  LogView view = viewer_->Refresh();
  // LogMaxSize is not stored yet, so the log line shows the old size as 0. Confirming the default
  // of 100 unchanged still writes it and logs 0 -> 100.
  EXPECT_EQ(viewer_->SizeShown(), 100);
  viewer_->ChangePathAndSize(viewer_->PathShown(), 100, &view);
  EXPECT_EQ(ReadInt(store_, "LogMaxSize"), 100);
  EXPECT_EQ(FirstLine(view), "Change service log path or size : size:[0] -> [100]");
}

TEST_F(LogViewerTest, NewPathDeletesTheOldFile) {
  log_->Write("before the move");
  const std::string old_path = log_->path();
  const std::string new_path = (dir_ / "moved.log").string();
  LogView view = viewer_->Refresh();
  EXPECT_EQ(viewer_->ChangePathAndSize(new_path, 100, &view).message, "");
  // A negative FileSize means the old log file no longer exists.
  EXPECT_LT(FileSize(old_path.c_str()), 0);
  EXPECT_EQ(ReadText(store_, "LogPath"), new_path);
  EXPECT_EQ(view.path, new_path);
  EXPECT_NE(view.text.find("path:[" + old_path + "] -> [" + new_path + "]"), std::string::npos);
  // Only a plain absolute path and a size the log accepts.
  EXPECT_NE(viewer_->ChangePathAndSize("relative.log", 100, &view).message, "");
  // A size of 0 is refused with a message.
  EXPECT_NE(viewer_->ChangePathAndSize(new_path, 0, &view).message, "");
}

}  // namespace
