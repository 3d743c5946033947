/*
 * Uses the AttaTmpPath setting when set, else atta_tmp under the state directory, else empty.
 */
#include "config/attachment_folder.h"

#include "config/setting_values.h"
#include "foundation/state_folder.h"

std::string LoadAttachmentFolder(const SettingsStore& store) {
  std::string folder = ReadText(store, "AttaTmpPath");
  if (!folder.empty()) return folder;
  std::string state = ServiceStateDirectory();
  return state.empty() ? std::string() : state + "/atta_tmp";
}
