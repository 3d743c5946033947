// The payload container: list-form indexing, AppendChunk, RemoveFirstChunk,
// CountChunks.
#include "codec/payload_container.h"

#include <gtest/gtest.h>

#include "codec/object_codec.h"
#include "codec/testing/record_encoder.h"

namespace codec {
namespace {

using testing::ByteWriter;
using testing::ChunkList;

// The characters are copied without a terminating zero.
std::vector<uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// The two text chunks are 5 and 7 bytes long, which are the results the decodes below expect.
PayloadContainer TwoTexts() {
  return PayloadContainer(kListContainerType,
                          ChunkList({{kTypeText, Bytes("first")}, {kTypeText, Bytes("second!")}}));
}

std::string TextOf(const DecodedObject& object) {
  return object.As<TextRecord>()->text;
}

TEST(PayloadContainer, ListOfLengthsFiveAndSevenHoldsTwoObjects) {
  PayloadContainer container = TwoTexts();
  EXPECT_TRUE(container.IsList());
  EXPECT_EQ(container.ObjectCount(), 2);
  EXPECT_EQ(CountChunks(container), 2);
  DecodedObject object;
  // The result is the length of the chunk's record, not counting its header.
  EXPECT_EQ(DecodeObject(container, 0, &object), 5);
  EXPECT_EQ(TextOf(object), "first");
  EXPECT_EQ(DecodeObject(container, 1, &object), 7);
  EXPECT_EQ(object.type, kTypeText);
  EXPECT_EQ(TextOf(object), "second!");
}

TEST(PayloadContainer, IndexPastTheLastChunkFails) {
  DecodedObject object;
  EXPECT_EQ(DecodeObject(TwoTexts(), 2, &object), kDecodeMalformed);
  // A failed decode leaves type 0 in the freshly made object.
  EXPECT_EQ(object.type, 0);
  // Negative indexes fail in the same way as indexes past the end.
  EXPECT_EQ(DecodeObject(TwoTexts(), -1, &object), kDecodeMalformed);
}

TEST(PayloadContainer, SingleFormHasOnlyIndexZero) {
  // Single form holds one record of the given type with no chunk headers, so only index 0 exists.
  PayloadContainer container(kTypeText, Bytes("alone"));
  EXPECT_FALSE(container.IsList());
  EXPECT_EQ(CountChunks(container), 1);
  DecodedObject object;
  EXPECT_EQ(DecodeObject(container, 0, &object), 5);
  EXPECT_EQ(DecodeObject(container, 1, &object), kDecodeMalformed);
}

TEST(PayloadContainer, EmptyContainerDecodesNothing) {
  DecodedObject object;
  EXPECT_EQ(DecodeObject(PayloadContainer(), 0, &object), kDecodeMalformed);
  // Single form without bytes is empty, even for the empty record type.
  EXPECT_EQ(DecodeObject(PayloadContainer(kTypeEmpty, {}), 0, &object), kDecodeMalformed);
  EXPECT_EQ(CountChunks(PayloadContainer()), 0);
}

TEST(PayloadContainer, ZeroLengthChunkDecodesWithPositiveResult) {
  // Zero-length chunks in list form decode, and each reports 1 so that success stays positive.
  PayloadContainer container(kListContainerType, ChunkList({{kTypeEmpty, {}}, {kTypeText, {}}}));
  DecodedObject object;
  EXPECT_EQ(DecodeObject(container, 0, &object), 1);
  EXPECT_EQ(object.type, kTypeEmpty);
  EXPECT_EQ(DecodeObject(container, 1, &object), 1);
  EXPECT_EQ(TextOf(object), "");
}

TEST(PayloadContainer, ChunkRunningPastTheEndIsMalformed) {
  std::vector<uint8_t> bytes = ChunkList({{kTypeText, Bytes("first")}, {kTypeText, Bytes("second!")}});
  // Dropping the last byte cuts the second chunk, so only the first is counted and can still be
  // decoded.
  bytes.pop_back();
  PayloadContainer container(kListContainerType, bytes);
  EXPECT_EQ(CountChunks(container), 1);
  DecodedObject object;
  EXPECT_EQ(DecodeObject(container, 0, &object), 5);
  EXPECT_EQ(DecodeObject(container, 1, &object), kDecodeMalformed);
}

TEST(PayloadContainer, FewerThanEightBytesAtTheWantedChunkFail) {
  std::vector<uint8_t> bytes = ChunkList({{kTypeText, Bytes("first")}});
  ByteWriter tail;
  // A second header needs 8 bytes, and only 6 follow the first chunk.
  tail.Bytes(bytes).U32(0).U16(kTypeText);  // 6 bytes of a second header
  PayloadContainer container(kListContainerType, tail.Data());
  DecodedObject object;
  EXPECT_EQ(DecodeObject(container, 1, &object), kDecodeMalformed);
  EXPECT_EQ(CountChunks(container), 1);
}

TEST(PayloadContainer, NegativeChunkLengthStopsTheWalk) {
  ByteWriter bytes;
  // A first chunk length of -8 stops the walk at once, so the valid chunk after it can never be
  // reached.
  bytes.I32(-8).I32(kTypeText).Bytes(ChunkList({{kTypeText, Bytes("x")}}));
  PayloadContainer container(kListContainerType, bytes.Data());
  EXPECT_EQ(CountChunks(container), 0);
  DecodedObject object;
  EXPECT_EQ(DecodeObject(container, 0, &object), kDecodeMalformed);
  EXPECT_EQ(DecodeObject(container, 1, &object), kDecodeMalformed);
}

TEST(PayloadContainer, RecordAboveTheLengthLimitFails) {
  std::vector<uint8_t> big(kMaxRecordLength + 1, 'a');
  DecodedObject object;
  EXPECT_EQ(DecodeObject(PayloadContainer(kTypeText, big), 0, &object), kDecodeMalformed);
  big.pop_back();
  // A record of exactly kMaxRecordLength bytes decodes and reports that length.
  EXPECT_EQ(DecodeObject(PayloadContainer(kTypeText, big), 0, &object), static_cast<int>(kMaxRecordLength));
}

TEST(RemoveFirstChunk, TwoChunksLeaveTheSecondInSingleForm) {
  PayloadContainer container(kListContainerType,
                             ChunkList({{kTypeText, Bytes("text")}, {kTypeLabel, Bytes("label bytes")}}));
  // Removing the first of two chunks leaves the second in single form, with its type and its bytes
  // but no header.
  ASSERT_TRUE(RemoveFirstChunk(container));
  EXPECT_FALSE(container.IsList());
  EXPECT_EQ(container.Type(), kTypeLabel);
  EXPECT_EQ(std::vector<uint8_t>(container.Bytes().begin(), container.Bytes().end()), Bytes("label bytes"));
  EXPECT_EQ(container.ObjectCount(), 1);
}

TEST(RemoveFirstChunk, ThreeChunksStayInListForm) {
  PayloadContainer container(
      kListContainerType,
      ChunkList({{kTypeText, Bytes("a")}, {kTypeText, Bytes("bb")}, {kTypeText, Bytes("ccc")}}));
  ASSERT_TRUE(RemoveFirstChunk(container));
  EXPECT_TRUE(container.IsList());
  EXPECT_EQ(container.ObjectCount(), 2);
  // Two 8-byte headers remain with the 2 + 3 bytes of "bb" and "ccc".
  EXPECT_EQ(container.Bytes().size(), 2 * kChunkHeaderSize + 5);
}

TEST(RemoveFirstChunk, SingleFormBecomesEmpty) {
  PayloadContainer container(kTypeText, Bytes("only text"));
  ASSERT_TRUE(RemoveFirstChunk(container));
  EXPECT_TRUE(container.IsEmpty());
  EXPECT_EQ(container.Type(), 0);
  EXPECT_EQ(container.Size(), 0u);
  EXPECT_EQ(container.ObjectCount(), 0);
  // An empty container has nothing to remove, so a second call reports failure.
  EXPECT_FALSE(RemoveFirstChunk(container));
}

TEST(RemoveFirstChunk, ALastChunkThatSingleFormCannotCarryStaysAList) {
  // Found by the fuzzer: a remaining chunk of type 100 must not become a
  // "single form" container of type 100, which would read as a list again.
  for (int32_t type : {kListContainerType, 0}) {
    PayloadContainer container(kListContainerType,
                               ChunkList({{kTypeText, Bytes("text")}, {type, {1, 2, 3}}}));
    ASSERT_TRUE(RemoveFirstChunk(container));
    EXPECT_TRUE(container.IsList()) << type;
    EXPECT_EQ(CountChunks(container), 1);
    EXPECT_EQ(container.ObjectCount(), 1);
  }
  // A zero-byte record would be empty in single form, so it also stays a one-chunk list.
  PayloadContainer empty_chunk(kListContainerType, ChunkList({{kTypeText, Bytes("text")}, {kTypeEmpty, {}}}));
  ASSERT_TRUE(RemoveFirstChunk(empty_chunk));
  EXPECT_TRUE(empty_chunk.IsList());
  DecodedObject object;
  EXPECT_EQ(DecodeObject(empty_chunk, 0, &object), 1);
  EXPECT_EQ(object.type, kTypeEmpty);
}

TEST(RemoveFirstChunk, RefusesABrokenFirstChunk) {
  // The first chunk's length is refused when it is zero, negative, or 100 and so past the 15
  // available bytes, even though zero-length chunks decode.
  for (int32_t length : {0, -1, 100}) {
    ByteWriter bytes;
    bytes.I32(length).I32(kTypeText).Text("payload");
    PayloadContainer container(kListContainerType, bytes.Data());
    EXPECT_FALSE(RemoveFirstChunk(container)) << length;
    // A refused removal leaves the container unchanged.
    EXPECT_EQ(container.Size(), bytes.Size());
  }
  // Five bytes are fewer than one chunk header.
  PayloadContainer short_list(kListContainerType, std::vector<uint8_t>{1, 0, 0, 0, 6});
  EXPECT_FALSE(RemoveFirstChunk(short_list));
}

TEST(AppendChunk, EmptyContainerBecomesSingleFormFolder) {
  PayloadContainer container;
  // AppendChunk takes only bytes and tags them as kTypeFolder; an empty container becomes single
  // form with capacity equal to size.
  ASSERT_TRUE(AppendChunk(container, Bytes("folder")));
  EXPECT_EQ(container.Type(), kTypeFolder);
  EXPECT_EQ(container.Size(), 6u);
  EXPECT_EQ(container.Capacity(), 6u);
  EXPECT_EQ(container.ObjectCount(), 1);
}

TEST(AppendChunk, SingleFormTurnsIntoList) {
  PayloadContainer container(kTypeText, Bytes("text"));
  ASSERT_TRUE(AppendChunk(container, Bytes("folder")));
  EXPECT_TRUE(container.IsList());
  EXPECT_EQ(container.ObjectCount(), 2);
  EXPECT_EQ(CountChunks(container), 2);
  // The single-form record is rewritten as the first chunk of the new list, ahead of the appended
  // folder.
  EXPECT_EQ(std::vector<uint8_t>(container.Bytes().begin(), container.Bytes().end()),
            ChunkList({{kTypeText, Bytes("text")}, {kTypeFolder, Bytes("folder")}}));
}

TEST(AppendChunk, GrowsExactlyUpToAHundredObjectsThenByHalf) {
  PayloadContainer container;
  std::vector<uint8_t> record(10, 7);
  // Through 101 objects the capacity grows to exactly the size each time.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(AppendChunk(container, record));
  EXPECT_EQ(container.ObjectCount(), 101);
  EXPECT_EQ(container.Capacity(), container.Size());
  ASSERT_TRUE(AppendChunk(container, record));
  // Each chunk is an 8-byte header plus 10 bytes, so 102 chunks take 102 * 18 = 1836 bytes.
  EXPECT_EQ(container.Size(), 102 * 18u);
  // From the 102nd object on, capacity grows to size plus half, here 1836 + 918 = 2754.
  EXPECT_EQ(container.Capacity(), container.Size() + container.Size() / 2);
  EXPECT_EQ(CountChunks(container), 102);
}

TEST(AppendChunk, RefusesARecordAboveTheLimit) {
  PayloadContainer container;
  std::vector<uint8_t> big(kMaxRecordLength + 1);
  // A record over the limit is refused before the container changes, so it stays empty.
  EXPECT_FALSE(AppendChunk(container, big));
  EXPECT_TRUE(container.IsEmpty());
}

}  // namespace
}  // namespace codec
