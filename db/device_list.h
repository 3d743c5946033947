// An account's allowed devices as the loginlimit column stores them: the
// machine codes (8 bytes each, least significant first) written by the
// settings text codec. The console writes the list (user create or update)
// and reads it back; the login check reads it to admit or refuse a device.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings_codec.h"

// The most entries a console may send with an account.
inline constexpr size_t kMaxDeviceEntries = 10;

// The stored text of the entries the console sent after the user record:
// whole 8-byte entries only (a trailing part is dropped), "" for none,
// nullopt for more than kMaxDeviceEntries.
std::optional<std::string> DeviceListText(const uint8_t* entries, size_t length,
                                          const SettingsTextCodec& codec);

// The list as the login check reads it: the codec's text up to the first
// pair that is not two upper-case hex digits, one code per whole 8 bytes;
// 40 or more bytes mean a damaged list, which admits nothing. Entry 0 is the
// PC, the others further devices.
std::vector<uint64_t> LoginDeviceCodes(std::string_view text, const SettingsTextCodec& codec);

// The list as the console reads it back: the whole text must decode, and
// fewer than 40 bytes give their whole 8-byte entries; anything else gives
// no entries.
std::vector<uint8_t> StoredDeviceEntries(std::string_view text, const SettingsTextCodec& codec);
