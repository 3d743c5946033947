// Records that lie: nesting limits, the folder-tree depth limit, cut and
// flipped records, and the memory a decode may take for its size.
#include <gtest/gtest.h>

#include "allocation_counter.h"
#include "codec/object_codec.h"
#include "codec/testing/record_encoder.h"
#include "codec/testing/sample_records.h"

namespace codec {
namespace {

using testing::ByteWriter;
using testing::ChunkList;
using testing::EncodeFolderRecord;
using testing::KnownTypes;
using testing::ObjectGroup;
using testing::SampleRecord;
using testing::WrapObject;

int Decode(int32_t type, const std::vector<uint8_t>& record) {
  DecodedObject object;
  return DecodeObject(PayloadContainer(kListContainerType, ChunkList({{type, record}})), 0, &object);
}

std::vector<uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// `wrappers` type-31 records around a text record.
std::vector<uint8_t> NestedObjects(int wrappers) {
  std::vector<uint8_t> record = Bytes("core");
  int32_t type = kTypeText;
  for (int i = 0; i < wrappers; ++i) {
    record = WrapObject(type, record);
    type = kTypeObject;
  }
  return record;
}

TEST(Nesting, WrappersUpToTheLimitDecode) {
  EXPECT_GT(Decode(kTypeObject, NestedObjects(kMaxRecordNesting)), 0);
  EXPECT_EQ(Decode(kTypeObject, NestedObjects(kMaxRecordNesting + 1)), kDecodeMalformed);
}

TEST(Nesting, ThousandsOfWrappersFailWithoutExhaustingTheStack) {
  EXPECT_EQ(Decode(kTypeObject, NestedObjects(2000)), kDecodeMalformed);
}

TEST(Nesting, ObjectGroupsInsideObjectsCountToo) {
  // group -> object -> group -> object -> ... each pair is two levels.
  std::vector<uint8_t> leaf = WrapObject(kTypeFolder, EncodeFolderRecord(FolderRecord{}));
  std::vector<uint8_t> record = ObjectGroup(kTypeObject, leaf);
  for (int i = 0; i < 40; ++i) {
    FolderRecord folder;
    folder.child_count = 1;
    std::vector<uint8_t> nested =
        ChunkList({{kTypeObject, WrapObject(kTypeFolder, EncodeFolderRecord(folder))},
                   {kTypeObject, WrapObject(kTypeObjectGroup, record)}});
    record = ObjectGroup(kListContainerType, nested);
  }
  EXPECT_EQ(Decode(kTypeObjectGroup, record), kDecodeMalformed);
}

// A chain of folders, each the only member of the one before.
std::vector<uint8_t> FolderChain(int folders) {
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> chunks;
  for (int i = 0; i < folders; ++i) {
    FolderRecord folder;
    folder.child_count = i + 1 < folders ? 1 : 0;
    chunks.push_back({kTypeObject, WrapObject(kTypeFolder, EncodeFolderRecord(folder))});
  }
  return ObjectGroup(kListContainerType, ChunkList(chunks));
}

TEST(FolderTree, ObjectsUpToTheDepthLimitDecode) {
  DecodedObject object;
  PayloadContainer container(kTypeObjectGroup, FolderChain(kMaxFolderTreeDepth + 1));
  ASSERT_GT(DecodeObject(container, 0, &object), 0);
  EXPECT_EQ(object.As<ObjectGroupRecord>()->levels.back(), kMaxFolderTreeDepth);
  EXPECT_EQ(Decode(kTypeObjectGroup, FolderChain(kMaxFolderTreeDepth + 2)), kDecodeMalformed);
}

TEST(CutAndFlippedRecords, StayInsideTheirBytes) {
  // Under the sanitizer build any read outside a record is a failure; here
  // the sweep at least shows every cut decodes to a result without crashing,
  // and that no cut record of a structured type claims success beyond it.
  for (int32_t type : KnownTypes()) {
    std::vector<uint8_t> record = SampleRecord(type);
    for (size_t cut = 0; cut < record.size(); ++cut) {
      std::vector<uint8_t> part(record.begin(), record.begin() + cut);
      int rc = Decode(type, part);
      EXPECT_LE(rc, std::max<int>(static_cast<int>(cut), 1)) << type << " cut " << cut;
    }
    for (size_t at = 0; at < record.size(); ++at) {
      for (uint8_t flip : {0x01, 0x80, 0xFF}) {
        std::vector<uint8_t> bent = record;
        bent[at] ^= flip;
        Decode(type, bent);
      }
    }
  }
}

TEST(CutAndFlippedRecords, CutStructuredRecordsFail) {
  for (int32_t type : {8, 9, 10, 11, 13, 20, 28, 30, 31, 32, 34, 35, 36, 37}) {
    std::vector<uint8_t> record = SampleRecord(type);
    record.pop_back();
    EXPECT_EQ(Decode(type, record), kDecodeMalformed) << type;
  }
}

// Bytes allocated by one DecodeObject of `record`.
size_t AllocatedWhileDecoding(int32_t type, const std::vector<uint8_t>& record) {
  PayloadContainer container(type, record);
  DecodedObject object;
  testing::StartCountingAllocations();
  DecodeObject(container, 0, &object);
  return testing::StopCountingAllocations();
}

// The most a decode may allocate: a small multiple of the record's size.
// Measured worst cases: a map object full of 10-byte text-form marks (about
// 44 bytes per record byte), 1-byte precise-form point groups (24), a folder
// tree of empty objects (14).
constexpr size_t kBytesPerRecordByte = 64;
constexpr size_t kFixedAllowance = 4096;

void ExpectBounded(int32_t type, const std::vector<uint8_t>& record, const char* what) {
  size_t allocated = AllocatedWhileDecoding(type, record);
  EXPECT_LE(allocated, kBytesPerRecordByte * record.size() + kFixedAllowance)
      << what << ": " << allocated << " bytes for a record of " << record.size();
}

TEST(Allocation, BoundedByTheRecordSize) {
  for (int32_t type : KnownTypes())
    if (type != kTypeEmpty) ExpectBounded(type, SampleRecord(type), "sample");

  // 65,535 precise-form points of one byte each.
  ByteWriter precise;
  precise.U16(103).U16(101).PadTo(100).U8(0).U8(0).U32(0);
  precise.SetU8(4, 9);
  precise.U32(65535).U32(0).I64(0).I64(0).Zeros(65534);
  ExpectBounded(kTypeTrack, precise.Data(), "precise points");

  // Counts that lie: nothing is allocated for what is not there.
  ByteWriter lying_points;
  lying_points.U16(103).U16(101).PadTo(100).U8(0).U8(0).U32(0).U32(65535).I32(0).I32(0);
  ExpectBounded(kTypeTrack, lying_points.Data(), "lying point count");
  ByteWriter lying_items;
  lying_items.I32(kTypeTrackExtension).I32(102).PadTo(102).I32(0x7FFFFFFF);
  ExpectBounded(kTypeTrackExtension, lying_items.Data(), "lying item count");
  FolderRecord huge;
  huge.child_count = 0x7FFFFFFF;
  ExpectBounded(kTypeObjectGroup,
                ObjectGroup(kListContainerType,
                            ChunkList({{kTypeObject, WrapObject(kTypeFolder, EncodeFolderRecord(huge))}})),
                "lying child count");

  // Many tiny nested objects: empty records in a folder tree, short text
  // marks in a map object.
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> objects;
  FolderRecord top;
  top.child_count = 5000;
  objects.push_back({kTypeObject, WrapObject(kTypeFolder, EncodeFolderRecord(top))});
  for (int i = 0; i < 5000; ++i) objects.push_back({kTypeObject, WrapObject(kTypeEmpty, {})});
  ExpectBounded(kTypeObjectGroup, ObjectGroup(kListContainerType, ChunkList(objects)), "tiny group members");

  std::vector<std::pair<int32_t, std::vector<uint8_t>>> marks(5000, {kTypeMark, Bytes("101,,,,,,,")});
  ByteWriter map;
  map.U16(102).U16(101).PadTo(31).ShortString("").ShortString("").LongString4("").Bytes(ChunkList(marks));
  map.SetU8(28, 100);
  ExpectBounded(kTypeMapObject, map.Data(), "tiny map members");
}

}  // namespace
}  // namespace codec
