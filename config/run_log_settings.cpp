#include "config/run_log_settings.h"

RunLogSettings LoadRunLogSettings(const SettingsStore& store) {
  RunLogSettings settings;
  settings.path = store.GetString("LogPath");
  if (settings.path.empty()) settings.path = DefaultRunLogPath();
  if (settings.path.size() > 255) settings.path.resize(255);
  int32_t size_mb = store.GetInt("LogMaxSize", 0);
  // Below 1 or above 2047 MB the limit arithmetic breaks; such values mean the default.
  settings.size_mb = size_mb >= 1 && size_mb <= 2047 ? uint32_t(size_mb) : 100;
  return settings;
}
