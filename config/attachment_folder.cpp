#include "config/attachment_folder.h"

#include <unistd.h>

#include <cstdlib>

#include "config/setting_values.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string ServiceStateDirectory() {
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

std::string LoadAttachmentFolder(const SettingsStore& store) {
  std::string folder = ReadText(store, "AttaTmpPath");
  if (!folder.empty()) return folder;
  std::string state = ServiceStateDirectory();
  return state.empty() ? std::string() : state + "/atta_tmp";
}
