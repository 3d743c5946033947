// Writes seeds for the device list fuzzer into the directory given as the
// only argument: stored texts of 0 to 5 devices (5 is too long to be read)
// and the same lists as console entries.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "db/device_list.h"
#include "fuzz/seed_writer.h"

int main(int argc, char** argv) {
  std::optional<std::string> dir = fuzz_seeds::FolderArgument(argc, argv);
  if (!dir) return 2;
  const SettingsTextCodec codec;
  std::vector<uint8_t> entries;
  for (int devices = 0; devices <= 5; ++devices) {
    if (devices > 0)
      for (int i = 0; i < 8; ++i) entries.push_back(uint8_t(devices * 37 + i * 11));
    const std::string text = codec.Encode(entries.data(), entries.size());
    const std::string name = *dir + "/devices-" + std::to_string(devices);
    if (!fuzz_seeds::WriteSeed(name + "-text", {'0'}, text.data(), text.size()) ||
        !fuzz_seeds::WriteSeed(name + "-entries", {'1'}, entries.data(), entries.size())) {
      std::perror(name.c_str());
      return 1;
    }
  }
  return 0;
}
