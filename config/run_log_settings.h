// The run log's settings as the settings store holds them.
#pragma once
#include "config/settings_store.h"
#include "foundation/run_log.h"

// Reads `LogPath` and `LogMaxSize` (0, below 0 or above 2047 fall back to 100).
RunLogSettings LoadRunLogSettings(const SettingsStore& store);
