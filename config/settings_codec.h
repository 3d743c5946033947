// Stored forms of settings values: the password digest, the reversible
// settings text codec, and the 19-character text form of a machine code.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings_keys.h"

// The key phrase of the settings text codec when the setting
// `SettingsCodecKey` is absent: the default of its row in the key table.
inline constexpr const char* kDefaultSettingsCodecKey = TextSetting("SettingsCodecKey").fallback();

// 16 upper-case hex digits: the first 8 bytes of MD5 over the UTF-8 text,
// unless the text already is such a digest (16 of 0-9/A-F), which is kept.
std::string DigestPassword(std::string_view password);
bool IsPasswordDigest(std::string_view text);

// Reversible text form of a short byte string: XOR 0x8B, encipher with the
// packet cipher keyed by MD5(key phrase), print "%02X" per byte with " - "
// before every fourth byte but the first.
class SettingsTextCodec {
 public:
  explicit SettingsTextCodec(std::string_view key_phrase = kDefaultSettingsCodecKey);

  std::string Encode(const void* bytes, size_t length) const;
  std::string Encode(std::string_view text) const { return Encode(text.data(), text.size()); }
  // Accepts the printed form with or without the separators; nullopt when
  // the digits are not upper-case hexadecimal pairs.
  std::optional<std::vector<uint8_t>> Decode(std::string_view text) const;

  // The machine code as 19 characters "XXXXXXXX - XXXXXXXX" (the 8 bytes
  // least significant first).
  std::string MachineCodeToText(uint64_t code) const;
  // Reads a machine code back: at most 31 characters are looked at, the first
  // " - " and then the first "-" are removed, and the first 16 characters are
  // decoded. Fewer than 16 characters, or a character that is not an
  // upper-case hex digit among them, give 0.
  uint64_t TextToMachineCode(std::string_view text) const;

 private:
  uint8_t key_[16];
};
