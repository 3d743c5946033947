#include "console/browser_handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/file_util.h"
#include "host/program_replace.h"

namespace {

// A folder only this user may enter: the session's runtime folder when the
// desktop has one, else the temporary folder.
std::string BaseFolder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = getenv(name);
    struct stat st;
    if (value && value[0] == '/' && stat(value, &st) == 0 && S_ISDIR(st.st_mode)) return value;
  }
  return "/tmp";
}

std::string PageText(const std::string& address) {
  // The address is the console's own (digits, letters, ":/?="): nothing to escape.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         address +
         "\">\n<title>KMapService console</title></head>\n"
         "<body><p><a href=\"" +
         address + "\">Open the KMapService console</a></p></body></html>\n";
}

}  // namespace

bool BrowserHandoff::LaunchDetachedProgram(const std::string& program, const std::vector<std::string>& args) {
  return LaunchDetached(program, ".", args);
}

BrowserHandoff::~BrowserHandoff() {
  if (!page_.empty()) unlink(page_.c_str());
  if (!folder_.empty()) rmdir(folder_.c_str());
}

bool BrowserHandoff::Open(const std::string& opener, const std::string& address, std::string* error) {
  std::string pattern = BaseFolder() + "/kmap-console-XXXXXX";
  // mkdtemp makes the folder 0700 under a name nobody could prepare.
  if (!mkdtemp(pattern.data())) {
    *error = "cannot make a private folder in " + BaseFolder() + ": " + strerror(errno);
    return false;
  }
  folder_ = pattern;
  const std::string page = folder_ + "/open.html";
  int fd = open(page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot write " + page + ": " + strerror(errno);
    return false;
  }
  page_ = page;
  const bool written = WriteAll(fd, PageText(address));
  close(fd);
  if (!written) {
    *error = "cannot write " + page;
    return false;
  }
  if (!launcher_(opener, {page_})) {
    *error = "cannot start " + opener;
    return false;
  }
  return true;
}
