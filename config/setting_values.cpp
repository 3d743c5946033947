/*
 * Typed reads and writes of table keys: each call passes the key's name, and for reads its row's
 * default, to the store.
 */
#include "config/setting_values.h"

#include "config/settings_store.h"

int32_t ReadInt(const SettingsStore& store, IntSetting key) {
  return store.GetInt(key.name(), key.fallback());
}

bool WriteInt(SettingsStore& store, IntSetting key, int32_t value) {
  return store.WriteInt(key.name(), value);
}

std::string ReadText(const SettingsStore& store, TextSetting key) {
  std::string text = store.GetString(key.name());
  if (text.empty()) return key.fallback();
  size_t size = key.field_size();
  // A codec-form value is the encoded text, which is longer than its field of decoded bytes, so it
  // is returned uncut.
  if (size == 0 || key.key().form == StoredForm::kSettingsCodec) return text;
  std::string field(size, '\0');
  field.resize(CopyUtf8ToField(text, field.data(), size));
  return field;
}
