// The run log read back from arbitrary file contents, as the console's
// viewer, its read command and the log command page through it and search it.
// Input: byte 0 how often the body is repeated to make the file (1 for
// bytes below 224, else 1-32, so that long lines and files of several
// search chunks come up without slowing every run), byte 1 the
// lines per page (signed; 0 or less means the default), bytes 2-5 a
// position as a console may send it, byte 6 the keyword's length (0-64),
// then the keyword and the body.
//  - Paging from the end to the start gives every byte of the file but the
//    line breaks exactly once, pieces of at most 1000 bytes, no more lines
//    a page than asked, and a position that falls with every page.
//  - A search gives "\n" line "\n" entries, each containing the keyword,
//    and, where no line is longer than a search chunk, exactly the newest
//    matching lines that fit.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/run_log.h"

namespace {

constexpr size_t kHeader = 7;
constexpr int kMaxPagesWalked = 3000;
constexpr size_t kMaxPieceBytes = 1000;
constexpr size_t kSearchChunk = 10240;
constexpr size_t kSearchResultBytes = 102400;
constexpr int kMaxSearchMatches = 100;

const std::string& LogPath() {
  static const std::string path = [] {
    char folder[] = "/tmp/kmap-fuzz-runlog-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    return std::string(folder) + "/run.log";
  }();
  return path;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

// Where reading starts: the file without its final line break.
std::string_view ReadablePart(const std::string& file) {
  std::string_view part(file);
  if (!part.empty() && part.back() == '\n') part.remove_suffix(1);
  return part;
}

// The pieces of one page, newest first, each followed by CR LF.
std::vector<std::string> Pieces(const std::string& page) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < page.size()) {
    size_t end = page.find("\r\n", start);
    if (end == std::string::npos) __builtin_trap();
    pieces.push_back(page.substr(start, end - start));
    start = end + 2;
  }
  return pieces;
}

void CheckPaging(RunLog& log, const std::string& file, int lines) {
  const size_t per_page = lines <= 0 ? 100 : size_t(lines);
  std::vector<std::string> pieces;
  int64_t position = 0;
  int64_t previous = INT64_MAX;
  bool finished = false;
  for (int page = 0; page < kMaxPagesWalked; ++page) {
    std::optional<std::string> text = log.ReadPage(page > 0, lines, &position);
    if (!text) {
      finished = true;
      break;
    }
    std::vector<std::string> got = Pieces(*text);
    if (got.size() > per_page || position < 0 || position >= previous) __builtin_trap();
    previous = position;
    for (std::string& piece : got) {
      if (piece.size() > kMaxPieceBytes) __builtin_trap();
      pieces.push_back(std::move(piece));
    }
  }
  if (!finished) return;
  std::string expected;
  for (char c : ReadablePart(file))
    if (c != '\r' && c != '\n') expected += c;
  std::string joined;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) joined += *it;
  if (joined != expected) __builtin_trap();
}

// The console's read command: a continued read from any position it sends.
void CheckContinued(RunLog& log, const std::string& file, int lines, int32_t sent) {
  int64_t position = sent;
  std::optional<std::string> text = log.ReadPage(true, lines, &position);
  if (!text) return;
  if (position < 0 || position >= std::min<int64_t>(sent, int64_t(file.size()))) __builtin_trap();
}

void CheckSearch(RunLog& log, const std::string& file, const std::string& keyword) {
  std::optional<std::string> result = log.Search(keyword);
  const std::string_view readable = ReadablePart(file);
  if (readable.empty()) {
    if (result) __builtin_trap();
    return;
  }
  if (!result || result->size() > kSearchResultBytes) __builtin_trap();

  std::vector<std::string_view> lines;
  size_t longest = 0;
  for (size_t start = 0;;) {
    size_t end = readable.find('\n', start);
    std::string_view line = readable.substr(start, end == std::string_view::npos ? end : end - start);
    lines.push_back(line);
    longest = std::max(longest, line.size());
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (longest + 1 < kSearchChunk) {
    std::string expected;
    int matches = 0;
    for (auto it = lines.rbegin(); it != lines.rend() && matches < kMaxSearchMatches; ++it) {
      if (it->find(keyword) == std::string_view::npos) continue;
      if (expected.size() + it->size() + 2 > kSearchResultBytes) break;
      expected += '\n';
      expected += *it;
      expected += '\n';
      ++matches;
    }
    if (*result != expected) __builtin_trap();
    return;
  }
  // Long lines are searched in pieces: each entry holds the keyword and
  // comes from the file.
  int entries = 0;
  for (size_t at = 0; at < result->size();) {
    if ((*result)[at] != '\n') __builtin_trap();
    size_t end = result->find('\n', at + 1);
    if (end == std::string::npos) __builtin_trap();
    std::string_view entry = std::string_view(*result).substr(at + 1, end - at - 1);
    if (entry.find(keyword) == std::string_view::npos || readable.find(entry) == std::string_view::npos)
      __builtin_trap();
    ++entries;
    at = end + 1;
  }
  if (entries > kMaxSearchMatches) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const int repeat = data[0] < 224 ? 1 : 1 + data[0] % 32;
  const int lines = int8_t(data[1]);
  int32_t sent;
  std::memcpy(&sent, data + 2, sizeof sent);
  const size_t keyword_length = std::min<size_t>(data[6] % 65, size - kHeader);
  const std::string keyword(reinterpret_cast<const char*>(data + kHeader), keyword_length);
  const std::string body(reinterpret_cast<const char*>(data + kHeader + keyword_length),
                         size - kHeader - keyword_length);
  std::string file;
  for (int i = 0; i < repeat; ++i) file += body;

  WriteFile(LogPath(), file);
  RunLog log(RunLogSettings{LogPath(), 1});
  CheckPaging(log, file, lines);
  CheckContinued(log, file, lines, sent);
  if (!keyword.empty()) CheckSearch(log, file, keyword);
  return 0;
}
