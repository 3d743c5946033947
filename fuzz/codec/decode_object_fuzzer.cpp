// Feeds arbitrary containers to DecodeObject, and checks on the way that
// decoded folders survive EncodeFolder and that the chunk operations agree.
// Any sanitizer report or trap is a finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/object_codec.h"
#include "fuzz/codec/fuzz_input.h"

namespace {

using namespace codec;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckFolderRoundTrip(const FolderRecord& folder) {
  PayloadContainer encoded;
  if (!EncodeFolder(encoded, folder)) {
    Check(folder.child_count < folder.child_count_min);
    return;
  }
  DecodedObject again;
  Check(DecodeObject(encoded, 0, &again) > 0);
  const FolderRecord* copy = again.As<FolderRecord>();
  Check(copy && copy->child_count == folder.child_count && copy->attributes12 == folder.attributes12 &&
        copy->attributes16 == folder.attributes16 && copy->attribute_a == folder.attribute_a &&
        copy->attribute_b == folder.attribute_b && copy->attribute_c == folder.attribute_c &&
        copy->name == folder.name && copy->second == folder.second);
}

void CheckChunkOperations(PayloadContainer container) {
  int count = CountChunks(container);
  Check(count >= 0);
  for (int i = 0; i <= count + 1; ++i) {
    int before = CountChunks(container);
    if (!RemoveFirstChunk(container)) break;
    // One whole chunk fewer, whether the list stays a list, returns to single
    // form or becomes empty.
    Check(CountChunks(container) == before - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < fuzz::kInputHeader) return 0;
  const int32_t type = fuzz::kContainerTypes[data[0] % fuzz::kContainerTypeCount];
  const int index = data[1] % 4;
  PayloadContainer container(type,
                             std::span<const uint8_t>(data + fuzz::kInputHeader, size - fuzz::kInputHeader));

  DecodedObject object;
  int rc = DecodeObject(container, index, &object);
  Check(rc > 0 ? object.type != 0 : object.type == 0);
  if (rc > 0) {
    Check(static_cast<size_t>(rc) <= container.Size() || rc == 1);
    if (const FolderRecord* folder = object.As<FolderRecord>()) CheckFolderRoundTrip(*folder);
  }
  CheckChunkOperations(container);
  return 0;
}
