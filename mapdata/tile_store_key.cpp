/*
 * Reads the MapTileKey setting text and derives the tile-store transform key as its MD5 digest.
 */
#include "mapdata/tile_store_key.h"

#include "config/setting_values.h"

std::string TileStoreKeyText(const SettingsStore& store) {
  return ReadText(store, "MapTileKey");
}

TileStoreKey MakeTileStoreKey(const std::string& key_text) {
  TileStoreKey key;
  Md5Digest(key_text.data(), key_text.size(), key.bytes);
  return key;
}
