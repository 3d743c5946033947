// Arbitrary texts through the settings text codec and the machine-code text
// reader, both of which read what an operator or a settings file wrote.
// Whatever decodes must encode back to a text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/settings_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const SettingsTextCodec codec;
  if (auto bytes = codec.Decode(text)) {
    auto again = codec.Decode(codec.Encode(bytes->data(), bytes->size()));
    if (!again || *again != *bytes) __builtin_trap();
  }
  const uint64_t code = codec.TextToMachineCode(text);
  if (code != 0 && codec.TextToMachineCode(codec.MachineCodeToText(code)) != code) __builtin_trap();
  return 0;
}
