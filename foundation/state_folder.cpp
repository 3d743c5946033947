/*
 * Finds the service's state folder from the environment and the effective user, and creates the
 * folders of a path with owner-only permissions.
 */
#include "foundation/state_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string FirstSystemdDirectory(const char* variable) {
  const std::string value = Env(variable);
  // Example: "/a:/b" gives "/a", while an unset variable or a relative first entry such as "x:/b"
  // gives the empty text.
  const std::string first = value.substr(0, value.find(':'));
  return !first.empty() && first[0] == '/' ? first : std::string();
}

std::string ServiceStateDirectory() {
  // A unit with StateDirectory= names the folder systemd made for its user.
  const std::string systemd_state = FirstSystemdDirectory("STATE_DIRECTORY");
  if (!systemd_state.empty()) return systemd_state;
  if (::geteuid() == 0) return "/var/lib/KMapService";
  std::string base = Env("XDG_STATE_HOME");
  // The base directory rules ignore relative values.
  if (base.empty() || base[0] != '/') {
    std::string home = Env("HOME");
    if (home.empty() || home[0] != '/') return {};
    base = home + "/.local/state";
  }
  return base + "/karrow/KMapService";
}

bool MakePrivateFolders(const std::string& path) {
  // Starting the search at index 1 skips the leading slash of an absolute path, so "/a/b" tries
  // "/a" and then "/a/b". The final pass with npos covers the whole path and returns.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}
