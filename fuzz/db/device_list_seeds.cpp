// Writes seeds for the device list fuzzer into the directory given as the
// only argument: stored texts of 0 to 5 devices (5 is too long to be read)
// and the same lists as console entries.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "db/device_list.h"

namespace {

bool Write(const std::string& path, char selector, const void* bytes, size_t length) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = std::fputc(selector, file) != EOF && std::fwrite(bytes, 1, length, file) == length;
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const SettingsTextCodec codec;
  const std::string dir = argv[1];
  std::vector<uint8_t> entries;
  for (int devices = 0; devices <= 5; ++devices) {
    if (devices > 0)
      for (int i = 0; i < 8; ++i) entries.push_back(uint8_t(devices * 37 + i * 11));
    const std::string text = codec.Encode(entries.data(), entries.size());
    const std::string name = dir + "/devices-" + std::to_string(devices);
    if (!Write(name + "-text", '0', text.data(), text.size()) ||
        !Write(name + "-entries", '1', entries.data(), entries.size())) {
      std::perror(name.c_str());
      return 1;
    }
  }
  return 0;
}
