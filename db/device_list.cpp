/*
 * Converts an account's device list between the raw 8-byte entries a console sends, the codec text
 * stored for the account, and two read-back forms: the login check's 64-bit codes and the
 * console's byte entries. The two readers apply different limits to the same stored text.
 */
#include "db/device_list.h"

#include <cstring>

namespace {

constexpr size_t kMaxLoginDeviceBytes = 39;
constexpr size_t kMaxReadableDeviceBytes = 40;  // a longer stored list yields no entries

}  // namespace

std::optional<std::string> DeviceListText(const uint8_t* entries, size_t length,
                                          const SettingsTextCodec& codec) {
  const size_t devices = length / 8;
  if (devices > kMaxDeviceEntries) return std::nullopt;
  if (devices == 0) return std::string();
  // Only whole entries are encoded: a length of 20 gives 2 entries, so only the first 16 bytes
  // reach the codec.
  return codec.Encode(entries, devices * 8);
}

std::vector<uint64_t> LoginDeviceCodes(std::string_view text, const SettingsTextCodec& codec) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '-') digits += c;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  size_t pairs = 0;
  while (pairs * 2 + 1 < digits.size() && hex(digits[pairs * 2]) && hex(digits[pairs * 2 + 1])) ++pairs;
  if (pairs > kMaxLoginDeviceBytes) return {};
  std::optional<std::vector<uint8_t>> bytes = codec.Decode(digits.substr(0, pairs * 2));
  std::vector<uint64_t> codes;
  if (!bytes) return codes;
  for (size_t i = 0; i + 8 <= bytes->size(); i += 8) {
    uint64_t code;
    std::memcpy(&code, bytes->data() + i, 8);
    codes.push_back(code);
  }
  return codes;
}

std::vector<uint8_t> StoredDeviceEntries(std::string_view text, const SettingsTextCodec& codec) {
  std::vector<uint8_t> devices;
  if (std::optional<std::vector<uint8_t>> decoded = codec.Decode(text))
    if (decoded->size() < kMaxReadableDeviceBytes)
      devices.assign(decoded->begin(), decoded->end() - decoded->size() % 8);
  return devices;
}
