// What the seed generators share: `TARGET_seeds DIRECTORY` writes a target's
// seed inputs into DIRECTORY (scripts/run-fuzz.sh runs it before the target),
// each file a few head bytes that steer the target, then the input proper.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

namespace fuzz_seeds {

// The folder given as the only argument; prints the usage otherwise.
inline std::optional<std::string> FolderArgument(int argc, char** argv) {
  if (argc == 2) return std::string(argv[1]);
  std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
  return std::nullopt;
}

// Writes `head`, then `length` bytes of `body`, to `path`.
inline bool WriteSeed(const std::string& path, std::initializer_list<uint8_t> head, const void* body,
                      size_t length) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = std::fwrite(head.begin(), 1, head.size(), file) == head.size() &&
            std::fwrite(body, 1, length, file) == length;
  return std::fclose(file) == 0 && ok;
}

}  // namespace fuzz_seeds
