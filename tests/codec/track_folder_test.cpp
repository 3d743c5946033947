// The two records the server reads in full: track (8) and folder (30).
#include <gtest/gtest.h>

#include "codec/object_codec.h"
#include "codec/testing/record_encoder.h"
#include "crypto/checksum31.h"

namespace codec {
namespace {

using testing::AltitudeForm;
using testing::ByteWriter;
using testing::EncodeFolderRecord;
using testing::EncodeTrack;
using testing::ExpectedDegrees;
using testing::TrackSpec;

// Wraps a bare record in a PayloadContainer of the given type and decodes chunk 0. A success
// returns the number of bytes consumed, which the tests compare with the record size. Failures
// return kDecodeTooNew or kDecodeMalformed.
int Decode(int32_t type, const std::vector<uint8_t>& record, DecodedObject* out) {
  return DecodeObject(PayloadContainer(type, record), 0, out);
}

TrackSpec SampleTrack(uint16_t version) {
  // Three points with times and delta-coded altitudes fill every part of the point list; only the
  // version varies between callers.
  TrackSpec spec;
  spec.version = version;
  spec.name = "Morning run";
  spec.description = "along the river";
  spec.third = "third string";
  spec.points.with_times = true;
  spec.points.altitude = AltitudeForm::kDeltas;
  spec.points.points = {{22.54321, 114.05432, 1700000000, 12},
                        {22.54331, 114.05412, 1700000005, 15},
                        {22.54402, 114.05301, 1700000065, 9}};
  return spec;
}

// Checks type, version, the three strings and every point against the spec, converting spec
// coordinates with ExpectedDegrees at the spec's precision. The loop stops at the shorter list, so
// a count mismatch is reported by the size check rather than by indexing past the end.
const TrackRecord& ExpectTrack(const TrackSpec& spec, const DecodedObject& object) {
  const TrackRecord* track = object.As<TrackRecord>();
  EXPECT_EQ(object.type, kTypeTrack);
  EXPECT_NE(track, nullptr);
  EXPECT_EQ(track->header.version, spec.version);
  EXPECT_EQ(track->name, spec.name);
  EXPECT_EQ(track->description, spec.description);
  EXPECT_EQ(track->third, spec.third);
  const auto& points = track->points.points;
  EXPECT_EQ(points.size(), spec.points.points.size());
  for (size_t i = 0; i < points.size() && i < spec.points.points.size(); ++i) {
    const TrackPoint& want = spec.points.points[i];
    EXPECT_DOUBLE_EQ(points[i].latitude, ExpectedDegrees(want.latitude, spec.points.precision));
    EXPECT_DOUBLE_EQ(points[i].longitude, ExpectedDegrees(want.longitude, spec.points.precision));
    EXPECT_EQ(points[i].time, want.time);
    EXPECT_EQ(points[i].altitude, want.altitude);
  }
  return *track;
}

TEST(Track, Version101HasA19ByteHeaderAndReportsGcj02) {
  TrackSpec spec = SampleTrack(101);
  std::vector<uint8_t> record = EncodeTrack(spec);
  DecodedObject object;
  // The return value equals the record length, so the decoder reads a version-101 track to its
  // last byte.
  EXPECT_EQ(Decode(kTypeTrack, record, &object), static_cast<int>(record.size()));
  const TrackRecord& track = ExpectTrack(spec, object);
  EXPECT_EQ(track.coordinate_system, 0);
  EXPECT_TRUE(track.IsGcj02());
}

TEST(Track, Version102CoordinateSystemByteOneIsNotGcj02) {
  TrackSpec spec = SampleTrack(102);
  // The byte alone decides IsGcj02: 1 reports false and, on the re-encode below, 0 reports true.
  // The same DecodedObject is reused, so the second decode must replace the first track.
  spec.coordinate_system = 1;
  DecodedObject object;
  ASSERT_GT(Decode(kTypeTrack, EncodeTrack(spec), &object), 0);
  const TrackRecord& track = ExpectTrack(spec, object);
  EXPECT_EQ(track.coordinate_system, 1);
  EXPECT_FALSE(track.IsGcj02());
  spec.coordinate_system = 0;
  ASSERT_GT(Decode(kTypeTrack, EncodeTrack(spec), &object), 0);
  EXPECT_TRUE(object.As<TrackRecord>()->IsGcj02());
}

TEST(Track, Version103UsesThePrecisionByte) {
  TrackSpec spec = SampleTrack(103);
  // lowest_version is the reader version the record requires. With precision 9, the third point's
  // nine decimals must come back through the precise form.
  spec.lowest_version = 103;
  spec.points.precision = 9;
  spec.points.points[2].latitude = 22.123456789;
  DecodedObject object;
  ASSERT_GT(Decode(kTypeTrack, EncodeTrack(spec), &object), 0);
  EXPECT_EQ(ExpectTrack(spec, object).precision, 9);
  // A later format version that a 103 reader may read has the 103 layout.
  spec.version = 110;
  ASSERT_GT(Decode(kTypeTrack, EncodeTrack(spec), &object), 0);
  ExpectTrack(spec, object);
}

TEST(Track, LowestReaderVersionAbove103IsTooNew) {
  TrackSpec spec = SampleTrack(103);
  // A record that needs a reader newer than 103 is refused as too new before anything is filled,
  // so object.type stays 0.
  spec.lowest_version = 104;
  DecodedObject object;
  EXPECT_EQ(Decode(kTypeTrack, EncodeTrack(spec), &object), kDecodeTooNew);
  EXPECT_EQ(object.type, 0);
}

TEST(Track, RefusesShortRecordsOldVersionsAndBadParts) {
  DecodedObject object;
  ByteWriter nineteen;
  // Both version fields are 101 and the rest is zero padding to 19 bytes. A header alone, with no
  // strings or points, is malformed.
  nineteen.U16(101).U16(101).PadTo(19);
  EXPECT_EQ(Decode(kTypeTrack, nineteen.Data(), &object), kDecodeMalformed);

  TrackSpec spec = SampleTrack(103);
  // Versions below 101 are refused as malformed, not as too new.
  spec.version = 100;
  EXPECT_EQ(Decode(kTypeTrack, EncodeTrack(spec), &object), kDecodeMalformed);

  spec = SampleTrack(102);
  spec.name = std::string(100, 'n');  // capacity 100 allows 99 bytes
  EXPECT_EQ(Decode(kTypeTrack, EncodeTrack(spec), &object), kDecodeMalformed);
  spec.name.pop_back();
  EXPECT_GT(Decode(kTypeTrack, EncodeTrack(spec), &object), 0);

  spec = SampleTrack(102);
  spec.third = std::string(30001, 't');  // a 4-byte long string holds at most 30000
  EXPECT_EQ(Decode(kTypeTrack, EncodeTrack(spec), &object), kDecodeMalformed);

  std::vector<uint8_t> record = EncodeTrack(SampleTrack(103));
  // A cut point list must fail as malformed rather than yield a track with fewer points.
  record.resize(record.size() - 20);  // cuts into the coordinate groups
  EXPECT_EQ(Decode(kTypeTrack, record, &object), kDecodeMalformed);
}

TEST(Track, AHighBitLengthByteIsNotNegative) {
  // A 255-byte third string in a version-101 track: the 1-byte length is unsigned.
  TrackSpec spec = SampleTrack(101);
  spec.third = std::string(255, 'x');
  DecodedObject object;
  ASSERT_GT(Decode(kTypeTrack, EncodeTrack(spec), &object), 0);
  EXPECT_EQ(object.As<TrackRecord>()->third.size(), 255u);
}

// ---- Folder -----------------------------------------------------------------

FolderRecord SampleFolder() {
  // Each attribute byte and word differs from its neighbours and from zero, and attribute_b is all
  // ones. A field read from the wrong offset or width therefore shows up as a mismatch. The header
  // carries version 103.
  FolderRecord folder;
  folder.header = {103, 101};
  folder.child_count = 7;
  for (int i = 0; i < 12; ++i) folder.attributes12[i] = static_cast<uint8_t>(0xA0 + i);
  for (int i = 0; i < 16; ++i) folder.attributes16[i] = static_cast<uint8_t>(0x10 + i);
  folder.attribute_a = 0x11223344;
  folder.attribute_b = 0xFFFFFFFF;
  folder.attribute_c = 42;
  folder.name = "Trips";
  folder.second = "shared with the team";
  return folder;
}

// Compares only the content fields. The header is left out, since a re-encoded folder carries zero
// versions.
void ExpectSameFolder(const FolderRecord& a, const FolderRecord& b) {
  EXPECT_EQ(a.child_count, b.child_count);
  EXPECT_EQ(a.attributes12, b.attributes12);
  EXPECT_EQ(a.attributes16, b.attributes16);
  EXPECT_EQ(a.attribute_a, b.attribute_a);
  EXPECT_EQ(a.attribute_b, b.attribute_b);
  EXPECT_EQ(a.attribute_c, b.attribute_c);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.second, b.second);
}

TEST(Folder, SixteenBytesFail) {
  DecodedObject object;
  // Records of 15, 16 and 101 bytes are all refused; the next test shows 102 bytes decoding.
  EXPECT_EQ(Decode(kTypeFolder, std::vector<uint8_t>(16), &object), kDecodeMalformed);
  EXPECT_EQ(Decode(kTypeFolder, std::vector<uint8_t>(15), &object), kDecodeMalformed);
  EXPECT_EQ(Decode(kTypeFolder, std::vector<uint8_t>(101), &object), kDecodeMalformed);
}

TEST(Folder, A102ByteFolderRoundTripsToExactly102Bytes) {
  // All zeros: 100 fixed bytes, then a zero length byte for each of the two strings, the layout
  // StringsStopAtTheirFirstZeroByte writes by hand. Decoding and re-encoding must reproduce these
  // 102 bytes exactly.
  std::vector<uint8_t> record(102, 0);
  DecodedObject object;
  ASSERT_EQ(Decode(kTypeFolder, record, &object), 102);
  const FolderRecord* folder = object.As<FolderRecord>();
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->name, "");
  EXPECT_EQ(folder->second, "");
  PayloadContainer encoded;
  ASSERT_TRUE(EncodeFolder(encoded, *folder));
  EXPECT_EQ(encoded.Type(), kTypeFolder);
  EXPECT_EQ(encoded.Size(), 102u);
  EXPECT_EQ(std::vector<uint8_t>(encoded.Bytes().begin(), encoded.Bytes().end()), record);
}

TEST(Folder, DecodeAndEncodeCarryCountAttributesAndStrings) {
  FolderRecord original = SampleFolder();
  // Reserved bytes filled with 0xEE show which bytes the encoder copies from the record and which
  // it writes as zero.
  std::vector<uint8_t> record = EncodeFolderRecord(original, /*reserved_fill=*/0xEE);
  DecodedObject object;
  ASSERT_EQ(Decode(kTypeFolder, record, &object), static_cast<int>(record.size()));
  const FolderRecord& decoded = *object.As<FolderRecord>();
  ExpectSameFolder(decoded, original);
  EXPECT_EQ(decoded.header.version, 103);
  EXPECT_EQ(decoded.child_count_min, 0);

  PayloadContainer encoded;
  ASSERT_TRUE(EncodeFolder(encoded, decoded));
  ASSERT_EQ(encoded.Size(), record.size());
  // Versions and reserved bytes come back as zeros, everything else as it was.
  std::vector<uint8_t> expected = record;
  // Bytes 0 to 15 hold the versions and bytes 60 to 99 are reserved. The encoder writes both
  // ranges as zero, so the expected record is the input with those ranges cleared.
  for (size_t i = 0; i < 16; ++i) expected[i] = 0;
  for (size_t i = 60; i < 100; ++i) expected[i] = 0;
  EXPECT_EQ(std::vector<uint8_t>(encoded.Bytes().begin(), encoded.Bytes().end()), expected);

  DecodedObject again;
  // Decoding the encoder's own output gives the same content, now with version 0.
  ASSERT_GT(DecodeObject(encoded, 0, &again), 0);
  ExpectSameFolder(*again.As<FolderRecord>(), original);
  EXPECT_EQ(again.As<FolderRecord>()->header.version, 0);
}

TEST(Folder, ChildCountChangeAndChecksumAsRemoveFromMemberListDoesIt) {
  DecodedObject object;
  ASSERT_GT(Decode(kTypeFolder, EncodeFolderRecord(SampleFolder()), &object), 0);
  // Starting from a decoded folder, only child_count changes. The expected record is the sample
  // with zero versions and count 3, so the checksums agree only if the encoder changes nothing
  // else.
  FolderRecord folder = *object.As<FolderRecord>();
  folder.child_count = 3;
  PayloadContainer encoded;
  ASSERT_TRUE(EncodeFolder(encoded, folder));
  FolderRecord expected_values = SampleFolder();
  expected_values.header = {0, 0};
  expected_values.child_count = 3;
  std::vector<uint8_t> expected = EncodeFolderRecord(expected_values);
  EXPECT_EQ(Checksum31(encoded.Bytes().data(), encoded.Size()), Checksum31(expected.data(), expected.size()));
}

TEST(Folder, EncodeFolderRefusesWhatItCannotWrite) {
  PayloadContainer container;
  FolderRecord folder = SampleFolder();
  // Each case here is refused: a negative child count, a minimum above the count, a 100-byte name
  // (99 fit) and a 256-byte second string (its length is one byte). None of these refused attempts
  // writes into the container.
  folder.child_count = -1;
  EXPECT_FALSE(EncodeFolder(container, folder));
  folder.child_count = 5;
  folder.child_count_min = 6;
  EXPECT_FALSE(EncodeFolder(container, folder));
  folder = SampleFolder();
  folder.name = std::string(100, 'n');
  EXPECT_FALSE(EncodeFolder(container, folder));
  folder.name = std::string(99, 'n');
  folder.second = std::string(256, 's');
  EXPECT_FALSE(EncodeFolder(container, folder));
  EXPECT_TRUE(container.IsEmpty());
  folder.second = std::string(255, 's');
  // 255 bytes is the longest second string, and it survives a round trip.
  EXPECT_TRUE(EncodeFolder(container, folder));
  DecodedObject object;
  ASSERT_GT(DecodeObject(container, 0, &object), 0);
  EXPECT_EQ(object.As<FolderRecord>()->second.size(), 255u);
}

TEST(Folder, EncodingIntoAListAppendsAChunk) {
  PayloadContainer container;
  // A second encode into a non-empty container turns it into a list of two chunks. The index
  // passed to DecodeObject picks the chunk, here the second.
  ASSERT_TRUE(EncodeFolder(container, SampleFolder()));
  ASSERT_TRUE(EncodeFolder(container, SampleFolder()));
  EXPECT_TRUE(container.IsList());
  EXPECT_EQ(CountChunks(container), 2);
  DecodedObject object;
  ASSERT_GT(DecodeObject(container, 1, &object), 0);
  EXPECT_EQ(object.As<FolderRecord>()->name, "Trips");
}

TEST(Folder, StringsStopAtTheirFirstZeroByte) {
  ByteWriter record;
  // 100 fixed bytes, then a name length of 5 covering "ab\0cd", then a zero-length second string.
  // The name stops at its first zero byte even though its length byte covers five.
  record.PadTo(100).U8(5).Text(std::string_view("ab\0cd", 5)).U8(0);
  DecodedObject object;
  ASSERT_GT(Decode(kTypeFolder, record.Data(), &object), 0);
  EXPECT_EQ(object.As<FolderRecord>()->name, "ab");
}

}  // namespace
}  // namespace codec
