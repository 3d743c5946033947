// The table of every settings key: its type, default, in-memory field size
// and the form in which the operator's value is stored.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class SettingType { kInt, kText };

enum class StoredForm {
  kPlain,
  kPasswordDigest,          // 16 hex digits of the password digest
  kOptionalPasswordDigest,  // as above, but an empty password stays empty
  kSettingsCodec,           // the settings text codec of the plain text
  kRemoteAllowList,         // "name|a.b.c.d|machine code" lines
  kMachineList,             // "name|machine code" lines
};

struct SettingKey {
  const char* name;
  SettingType type;
  int32_t int_default;
  // For texts: the size of the in-memory field including its NUL (the plain
  // value must fit in field_size - 1 bytes); 0 when the text has no field.
  size_t field_size;
  StoredForm form;
  const char* meaning;
};

// All keys of the machine-wide store, in table order.
const SettingKey* SettingKeys(size_t* count);
const SettingKey* FindSettingKey(std::string_view name);
