/*
 * Run-time lookups over the single key table: the whole table with its length, or one row by name.
 */
#include "config/settings_keys.h"

#include <iterator>

const SettingKey* SettingKeys(size_t* count) {
  *count = std::size(setting_rows::kAll);
  return setting_rows::kAll;
}

const SettingKey* FindSettingKey(std::string_view name) {
  for (const SettingKey& key : setting_rows::kAll)
    if (name == key.name) return &key;
  return nullptr;
}
