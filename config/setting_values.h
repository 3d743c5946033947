// Reads and writes of the keys in the settings table (config/settings_keys.h).
//
// The default and the field size come from the key's row, so a loader states
// only which key goes where. Every call opens the store afresh (see
// SettingsStore); safe to call from any thread.
#pragma once
#include <cstdint>
#include <string>

#include "config/settings_keys.h"
#include "foundation/text_convert.h"

class SettingsStore;

// The stored integer, or the key's default when absent or not an integer.
int32_t ReadInt(const SettingsStore& store, IntSetting key);
bool WriteInt(SettingsStore& store, IntSetting key, int32_t value);

// The stored text, or the key's default when absent or empty. A key with a
// field is cut to field_size - 1 bytes without splitting a UTF-8 character;
// a MysqlPwd-like key (settings text codec) is returned whole, since its field
// holds the decoded bytes, not the stored form.
std::string ReadText(const SettingsStore& store, TextSetting key);

// ReadText into the key's fixed field. Declare `field` with the key's size,
// TextSetting("Key").field_size(), so that the table alone says how long it
// is; the copy never writes past `field` whatever its size.
template <size_t N>
void ReadTextField(const SettingsStore& store, TextSetting key, char (&field)[N]) {
  CopyUtf8ToField(ReadText(store, key), field, N);
}
