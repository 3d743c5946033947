// The key of the tile-store page transform.
//
// The key text comes from the `MapTileKey` setting; an empty setting means
// the built-in text. The transform key itself is the MD5 digest of the text.
#pragma once
#include <cstdint>
#include <string>

#include "config/settings_keys.h"
#include "crypto/md5.h"

class SettingsStore;

// The built-in key text: the default of `MapTileKey` in the key table.
inline constexpr const char* kDefaultTileStoreKey = TextSetting("MapTileKey").fallback();

std::string TileStoreKeyText(const SettingsStore& store);

struct TileStoreKey {
  uint8_t bytes[kMd5Size];
};

TileStoreKey MakeTileStoreKey(const std::string& key_text);
