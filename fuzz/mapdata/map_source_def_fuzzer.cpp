// Arbitrary map definition files: the tagged text beside a map source's
// tiles, read into the 436-byte record the clients receive.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mapdata/map_source_def.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // read up to its NUL, as a file is
  MapSourceDef def{};
  ParseMapSourceDef(text.c_str(), &def);
  // The texts of the record stay terminated within their fields.
  if (!std::memchr(def.name, 0, sizeof def.name) || !std::memchr(def.host, 0, sizeof def.host) ||
      !std::memchr(def.url, 0, sizeof def.url))
    __builtin_trap();
  return 0;
}
