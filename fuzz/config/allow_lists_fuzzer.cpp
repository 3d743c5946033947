// Arbitrary texts as the console's allow list and the map-client list. What
// a list reads must be written back as a text that reads as the same list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "config/login_settings.h"

namespace {

bool Same(const AllowListEntry& a, const AllowListEntry& b) {
  return std::strncmp(a.name, b.name, sizeof a.name) == 0 && a.address == b.address &&
         a.machine_code == b.machine_code;
}

bool Same(const MapClientEntry& a, const MapClientEntry& b) {
  return std::strncmp(a.name, b.name, sizeof a.name) == 0 && a.machine_code == b.machine_code;
}

template <typename Entry, typename Parse, typename Format>
void CheckRoundTrip(std::string_view text, const SettingsTextCodec& codec, Parse parse, Format format) {
  const std::vector<Entry> entries = parse(text, codec);
  const std::vector<Entry> again = parse(format(entries, codec), codec);
  if (again.size() != entries.size()) __builtin_trap();
  for (size_t i = 0; i < entries.size(); ++i)
    if (!Same(entries[i], again[i])) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const SettingsTextCodec codec;
  CheckRoundTrip<AllowListEntry>(text, codec, ParseRemoteAllowList, FormatRemoteAllowList);
  CheckRoundTrip<MapClientEntry>(text, codec, ParseMapClientList, FormatMapClientList);
  return 0;
}
