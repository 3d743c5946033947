// Writes one seed file per known record type (single form) and a few list
// containers into the directory given as the only argument.
#include <cstdio>
#include <string>
#include <vector>

#include "codec/testing/record_encoder.h"
#include "codec/testing/sample_records.h"
#include "fuzz/codec/fuzz_input.h"
#include "fuzz/seed_writer.h"

namespace {

// Returns the position of type in kContainerTypes, so that the fuzzer's data[0] %
// kContainerTypeCount picks that type back; for example type 100 sits at position 22. A type not
// in the table gives 0, which the fuzzer reads as type 6.
uint8_t Selector(int32_t type) {
  for (size_t i = 0; i < codec::fuzz::kContainerTypeCount; ++i)
    if (codec::fuzz::kContainerTypes[i] == type) return static_cast<uint8_t>(i);
  return 0;
}

// Prepends the two header bytes the fuzzer skips (kInputHeader), the selector and then the object
// index, to the record bytes.
bool Write(const std::string& path, int32_t type, uint8_t index, const std::vector<uint8_t>& bytes) {
  return fuzz_seeds::WriteSeed(path, {Selector(type), index}, bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> folder = fuzz_seeds::FolderArgument(argc, argv);
  if (!folder) return 2;
  using namespace codec::testing;
  const std::string dir = *folder;
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> all;
  for (int32_t type : KnownTypes()) {
    std::vector<uint8_t> record = SampleRecord(type);
    all.push_back({type, record});
    // Type 21 gets no single-form seed but is still kept in all, so it appears inside the list
    // seeds.
    if (type != 21 && !Write(dir + "/single-" + std::to_string(type), type, 0, record)) return 1;
  }
  // Each adjacent pair of records makes one two-chunk list, so n known types give n - 1 list
  // seeds.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    std::vector<uint8_t> list = ChunkList({all[i], all[i + 1]});
    // The index alternates between 0 and 1, so across the seeds both chunks of a list are the one
    // decoded.
    if (!Write(dir + "/list-" + std::to_string(i), 100, static_cast<uint8_t>(i % 2), list)) return 1;
  }
  std::string text = "101,30.5,114.25,1,2,3,4,Name,(second)[third]";
  if (!Write(dir + "/mark-text", 7, 0, std::vector<uint8_t>(text.begin(), text.end()))) return 1;
  std::printf("%zu seeds written to %s\n", 2 * all.size(), dir.c_str());
  return 0;
}
