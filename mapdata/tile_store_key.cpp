#include "mapdata/tile_store_key.h"

#include "config/settings_store.h"

std::string TileStoreKeyText(const SettingsStore& store) {
  std::string text = store.GetString("MapTileKey");
  return text.empty() ? kDefaultTileStoreKey : text;
}

TileStoreKey MakeTileStoreKey(const std::string& key_text) {
  TileStoreKey key;
  Md5Digest(key_text.data(), key_text.size(), key.bytes);
  return key;
}
