// The device lists of an account: arbitrary loginlimit texts as the login
// check and the console read them, and arbitrary console entries as the
// user create or update stores them. Byte 0 picks which, the rest is the
// text or the entries.
//  - A list the console stores reads back, both ways, as the entries sent
//    while it is short enough to be read at all (fewer than 40 bytes).
//  - Whatever either reader takes from a text, stored again, reads back the
//    same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/device_list.h"

namespace {

const SettingsTextCodec& Codec() {
  static const SettingsTextCodec codec;
  return codec;
}

std::vector<uint64_t> Codes(const std::vector<uint8_t>& bytes) {
  std::vector<uint64_t> codes(bytes.size() / 8);
  if (!codes.empty()) std::memcpy(codes.data(), bytes.data(), codes.size() * 8);
  return codes;
}

std::vector<uint8_t> Bytes(const std::vector<uint64_t>& codes) {
  std::vector<uint8_t> bytes(codes.size() * 8);
  if (!codes.empty()) std::memcpy(bytes.data(), codes.data(), bytes.size());
  return bytes;
}

void CheckEntries(const uint8_t* data, size_t size) {
  std::optional<std::string> text = DeviceListText(data, size, Codec());
  if (!text) {
    if (size / 8 <= kMaxDeviceEntries) __builtin_trap();
    return;
  }
  const std::vector<uint8_t> sent(data, data + size / 8 * 8);
  const std::vector<uint8_t> stored = StoredDeviceEntries(*text, Codec());
  const std::vector<uint64_t> codes = LoginDeviceCodes(*text, Codec());
  if (sent.size() < 40) {
    if (stored != sent || codes != Codes(sent)) __builtin_trap();
  } else if (!stored.empty() || !codes.empty()) {
    __builtin_trap();
  }
}

void CheckText(std::string_view text) {
  const std::vector<uint8_t> stored = StoredDeviceEntries(text, Codec());
  if (stored.size() % 8 != 0 || stored.size() >= 40) __builtin_trap();
  std::optional<std::string> again = DeviceListText(stored.data(), stored.size(), Codec());
  if (!again || StoredDeviceEntries(*again, Codec()) != stored) __builtin_trap();

  const std::vector<uint64_t> codes = LoginDeviceCodes(text, Codec());
  if (codes.size() > 4) __builtin_trap();
  const std::vector<uint8_t> bytes = Bytes(codes);
  again = DeviceListText(bytes.data(), bytes.size(), Codec());
  if (!again || LoginDeviceCodes(*again, Codec()) != codes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    CheckEntries(data + 1, size - 1);
  else
    CheckText(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
