// Arbitrary user detail texts as a database row may hold them. A text that
// decodes must encode to one that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "db/user_details.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<UserDetail> detail = DecodeUserDetail(text);
  if (!detail) return 0;
  std::optional<UserDetail> again = DecodeUserDetail(EncodeUserDetail(*detail));
  if (!again || std::memcmp(&*again, &*detail, sizeof *detail) != 0) __builtin_trap();
  return 0;
}
