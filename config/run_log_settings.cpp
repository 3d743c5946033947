#include "config/run_log_settings.h"

#include "config/setting_values.h"

RunLogSettings LoadRunLogSettings(const SettingsStore& store) {
  RunLogSettings settings;
  settings.path = ReadText(store, "LogPath");
  if (settings.path.empty()) settings.path = DefaultRunLogPath();
  int32_t size_mb = ReadInt(store, "LogMaxSize");
  // Below 1 or above 2047 MB the limit arithmetic breaks; such values mean the default.
  settings.size_mb = size_mb >= 1 && size_mb <= 2047 ? uint32_t(size_mb) : 100;
  return settings;
}
