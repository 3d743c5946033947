// One accepting and one refusing case (at least) for every object type.
#include <gtest/gtest.h>

#include "codec/object_codec.h"
#include "codec/testing/record_encoder.h"
#include "codec/testing/sample_records.h"

namespace codec {
namespace {

using testing::ByteWriter;
using testing::ChunkList;
using testing::EncodeFolderRecord;
using testing::EncodePointList;
using testing::KnownTypes;
using testing::ObjectGroup;
using testing::PointListSpec;
using testing::SampleRecord;
using testing::WrapObject;

// Decodes a record of `type` through a list-form container, so that records
// of zero bytes decode too.
int Decode(int32_t type, const std::vector<uint8_t>& record, DecodedObject* out = nullptr) {
  // The scratch object gives DecodeObject a destination when the caller passes none, and index 0
  // picks the one chunk that ChunkList wraps around the record.
  DecodedObject scratch;
  return DecodeObject(PayloadContainer(kListContainerType, ChunkList({{type, record}})), 0,
                      out ? out : &scratch);
}

// The characters are copied without any terminating zero, so the vector length equals the text
// length.
std::vector<uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Builds n points whose first two values step by 1e-4 and 2e-4 from 30 and 114, so no two points
// are equal; for i = 2 they are 30.0002 and 114.0004.
PointListSpec Points(size_t n) {
  PointListSpec spec;
  for (size_t i = 0; i < n; ++i) spec.points.push_back({30 + i * 1e-4, 114 + i * 2e-4, 0, 0});
  return spec;
}

TEST(ObjectTypes, EverySampleRecordDecodesAsItsType) {
  for (int32_t type : KnownTypes()) {
    DecodedObject object;
    std::vector<uint8_t> record = SampleRecord(type);
    // A decode returns the record length, except that a record of zero bytes yields 1, so a
    // success is always positive; a 0-byte sample expects 1, a 12-byte sample expects 12.
    EXPECT_EQ(Decode(type, record, &object), std::max<int>(static_cast<int>(record.size()), 1)) << type;
    EXPECT_EQ(object.type, type);
    // The decoded value must hold some record alternative, not the monostate left by an unfilled
    // object.
    EXPECT_FALSE(std::holds_alternative<std::monostate>(object.value)) << type;
  }
}

TEST(ObjectTypes, UnknownTypesDoNotDecode) {
  // Each listed type gives kDecodeMalformed rather than a separate error, including 0 and negative
  // values.
  for (int32_t type : {0, 1, 5, 14, 19, 24, 25, 27, 33, 38, 42, 100, -1})
    EXPECT_EQ(Decode(type, Bytes("some bytes of a record")), kDecodeMalformed) << type;
}

// ---- Simple records ---------------------------------------------------------

TEST(SimpleRecords, TextAndRawDataGetTerminators) {
  DecodedObject object;
  // Plain text comes back as a string without any added terminator.
  ASSERT_GT(Decode(kTypeText, Bytes("hi"), &object), 0);
  EXPECT_STREQ(object.As<TextRecord>()->text.c_str(), "hi");
  // Types 22, 23 and 29 are raw records that keep their bytes and gain one zero byte, so {1, 2}
  // becomes {1, 2, 0}.
  for (int32_t type : {22, 23, 29}) {
    ASSERT_GT(Decode(type, {1, 2}, &object), 0);
    EXPECT_EQ(object.As<RawRecord>()->bytes, (std::vector<uint8_t>{1, 2, 0}));
  }
  // Wide text gains two zero bytes, so {'h', 0} becomes {'h', 0, 0, 0}.
  ASSERT_GT(Decode(kTypeWideText, {'h', 0}, &object), 0);
  EXPECT_EQ(object.As<RawRecord>()->bytes, (std::vector<uint8_t>{'h', 0, 0, 0}));
}

TEST(SimpleRecords, RefusedOnlyAboveTheLengthLimit) {
  // One byte over kMaxRecordLength is enough to refuse each listed type.
  std::vector<uint8_t> big(kMaxRecordLength + 1, 'x');
  DecodedObject object;
  // The record goes in as a single-form container of that type rather than through the list-form
  // Decode helper.
  for (int32_t type : {6, 12, 21, 22, 23, 29})
    EXPECT_EQ(DecodeObject(PayloadContainer(type, big), 0, &object), kDecodeMalformed) << type;
}

TEST(SimpleRecords, EmptyRecordReadsNothing) {
  DecodedObject object;
  // The empty record ignores its contents yet still reports all 7 bytes of "ignored" as read.
  EXPECT_EQ(Decode(kTypeEmpty, Bytes("ignored"), &object), 7);
  EXPECT_NE(object.As<EmptyRecord>(), nullptr);
}

TEST(SimpleRecords, Label) {
  DecodedObject object;
  ASSERT_GT(Decode(kTypeLabel, SampleRecord(kTypeLabel), &object), 0);
  EXPECT_EQ(object.As<LabelRecord>()->text, "label");
  // Sixteen zero bytes end where the length byte of the text would be, so there is nothing to read
  // the text length from.
  EXPECT_EQ(Decode(kTypeLabel, std::vector<uint8_t>(16)), kDecodeMalformed);  // no length byte
  ByteWriter cut;
  // The length byte at offset 16 claims 10 bytes but only the 5 bytes of "short" follow.
  cut.PadTo(16).U8(10).Text("short");
  EXPECT_EQ(Decode(kTypeLabel, cut.Data()), kDecodeMalformed);
}

// ---- Mark -------------------------------------------------------------------

std::vector<uint8_t> TextMark(size_t length) {
  // The prefix up to and including "[" is 37 bytes, so after cutting to length - 1 and adding "]"
  // the record is exactly `length` bytes and the third field holds length - 38 'x's; for 1000 that
  // is 962.
  std::string text = "101,30.5,114.25,1,-2,3,4,Home,(note)[" + std::string(length, 'x');
  text.resize(length - 1);
  text += "]";
  return Bytes(text);
}

TEST(Mark, TextFormOf1000BytesDecodes) {
  DecodedObject object;
  // A text-form mark reports its full 1000 bytes as read.
  EXPECT_EQ(Decode(kTypeMark, TextMark(1000), &object), 1000);
  const MarkRecord* mark = object.As<MarkRecord>();
  ASSERT_NE(mark, nullptr);
  EXPECT_TRUE(mark->text_form);
  EXPECT_EQ(mark->text_version, 101);
  EXPECT_DOUBLE_EQ(mark->text_numbers[0], 30.5);
  EXPECT_DOUBLE_EQ(mark->text_numbers[1], 114.25);
  EXPECT_EQ(mark->text_integers, (std::array<int32_t, 4>{1, -2, 3, 4}));
  EXPECT_EQ(mark->name, "Home");
  EXPECT_EQ(mark->second, "note");
  EXPECT_EQ(mark->third, std::string(1000 - 38, 'x'));
}

TEST(Mark, TextFormOf1001BytesFails) {
  // Too long for the text form, and read as a binary header "10","1,"
  // its lowest reader version is far above 105.
  EXPECT_LE(Decode(kTypeMark, TextMark(1001)), 0);
}

TEST(Mark, TextFormKeepsAtMost99And63Bytes) {
  // The name has 150 'n's and the second field 80 's's, so the decoder must cut them to 99 and 63
  // bytes and still find the third field after "[".
  std::string text = "101,1,2,3,4,5,6," + std::string(150, 'n') + ",(" + std::string(80, 's') + ")[t]";
  DecodedObject object;
  ASSERT_GT(Decode(kTypeMark, Bytes(text), &object), 0);
  const MarkRecord* mark = object.As<MarkRecord>();
  EXPECT_EQ(mark->name, std::string(99, 'n'));
  EXPECT_EQ(mark->second, std::string(63, 's'));
  EXPECT_EQ(mark->third, "t");
}

TEST(Mark, TextFormAlwaysDecodes) {
  DecodedObject object;
  // Only the leading "101" is usable; the decode still succeeds with that version and leaves the
  // name empty.
  ASSERT_GT(Decode(kTypeMark, Bytes("101garbage, no fields here"), &object), 0);
  EXPECT_EQ(object.As<MarkRecord>()->text_version, 101);
  EXPECT_EQ(object.As<MarkRecord>()->name, "");
}

// The layout is the version, the lowest reader version (101 unless given), zero padding up to
// `header` bytes, 31 more zero bytes, then the strings, with the fourth string only when asked
// for.
std::vector<uint8_t> BinaryMark(uint16_t version, size_t header, bool fourth, uint16_t lowest = 101) {
  ByteWriter out;
  out.U16(version).U16(lowest).PadTo(header).Zeros(31);
  out.ShortString("name").ShortString("second").LongString4("third");
  if (fourth) out.ShortString("fourth");
  return out.Take();
}

TEST(Mark, BinaryHeadersByVersion) {
  struct Case {
    uint16_t version;
    size_t header;
    bool fourth;
  } cases[] = {{101, 24, false}, {102, 24, false}, {103, 200, true}, {104, 64, false}, {105, 300, true}};
  for (const Case& c : cases) {
    DecodedObject object;
    ASSERT_GT(Decode(kTypeMark, BinaryMark(c.version, c.header, c.fourth), &object), 0) << c.version;
    const MarkRecord* mark = object.As<MarkRecord>();
    EXPECT_FALSE(mark->text_form);
    EXPECT_EQ(mark->name, "name");
    EXPECT_EQ(mark->third, "third");
    EXPECT_EQ(mark->fourth, c.fourth ? "fourth" : "");
  }
}

TEST(Mark, BinaryRefusals) {
  // A lowest reader version of 106 is above what the decoder reads, which gives kDecodeTooNew, not
  // kDecodeMalformed.
  EXPECT_EQ(Decode(kTypeMark, BinaryMark(105, 300, true, /*lowest=*/106)), kDecodeTooNew);
  // Version 103 requires the fourth string, so leaving it out is refused.
  EXPECT_EQ(Decode(kTypeMark, BinaryMark(103, 200, /*fourth=*/false)), kDecodeMalformed);
  // Nine zero bytes are too few for any binary header.
  EXPECT_EQ(Decode(kTypeMark, std::vector<uint8_t>(9)), kDecodeMalformed);
  std::vector<uint8_t> short_packed = BinaryMark(101, 24, false);
  // The 24-byte header plus 31 zero bytes already take 55 bytes, so cutting to 49 ends the record
  // inside that zero block.
  short_packed.resize(49);
  EXPECT_EQ(Decode(kTypeMark, short_packed), kDecodeMalformed);
  ByteWriter long_second;
  // Padding to 55 matches the 24 + 31 bytes of a version 101 header, and a second string of 64
  // bytes is one over the 63-byte limit that the text form also keeps.
  long_second.U16(101).U16(101).PadTo(55).ShortString("n").ShortString(std::string(64, 's')).LongString4("");
  EXPECT_EQ(Decode(kTypeMark, long_second.Data()), kDecodeMalformed);
}

// ---- Line, area, shape ------------------------------------------------------

std::vector<uint8_t> LineBytes101(uint8_t nodes, size_t points) {
  ByteWriter out;
  // The version 101 header is 20 bytes, and its last byte, at offset 19, holds the node count.
  out.U16(101).U16(101).PadTo(20);
  out.SetU8(19, nodes);
  out.ShortString("line").ShortString("").ShortString("one-byte length");
  // One byte is written per node before the points, and the node count must equal the point count.
  out.Zeros(nodes);
  out.Bytes(EncodePointList(Points(points)));
  return out.Take();
}

TEST(Line, NodeCountMustMatchThePoints) {
  DecodedObject object;
  ASSERT_GT(Decode(kTypeLine, LineBytes101(4, 4), &object), 0);
  EXPECT_EQ(object.As<LineRecord>()->nodes.size(), 4u);
  EXPECT_EQ(object.As<LineRecord>()->third, "one-byte length");
  ASSERT_GT(Decode(kTypeLine, SampleRecord(kTypeLine), &object), 0);
  // The sample record carries three node bytes, 1, 0 and 2, which are kept as read.
  EXPECT_EQ(object.As<LineRecord>()->nodes, (std::vector<uint8_t>{1, 0, 2}));
  EXPECT_EQ(Decode(kTypeLine, LineBytes101(4, 3)), kDecodeMalformed);
  // A node count of zero is refused even though it lists one point.
  EXPECT_EQ(Decode(kTypeLine, LineBytes101(0, 1)), kDecodeMalformed);
  std::vector<uint8_t> too_new = SampleRecord(kTypeLine);
  // With little-endian fields, byte 2 is the low byte of the lowest reader version, and 103 is
  // beyond what the line decoder reads.
  too_new[2] = 103;
  EXPECT_EQ(Decode(kTypeLine, too_new), kDecodeTooNew);
}

std::vector<uint8_t> AreaBytes(size_t points) {
  ByteWriter out;
  // The area header is 6 bytes, the two version fields plus two padding bytes, before the three
  // strings.
  out.U16(101).U16(101).PadTo(6).ShortString("area").ShortString("").ShortString("");
  out.Bytes(EncodePointList(Points(points)));
  return out.Take();
}

TEST(Area, TwoTo8192Points) {
  DecodedObject object;
  ASSERT_GT(Decode(kTypeArea, AreaBytes(2), &object), 0);
  EXPECT_EQ(object.As<AreaRecord>()->points.points.size(), 2u);
  // The accepted range is 2 to 8192 points inclusive, so 1 and 8193 are refused just below.
  EXPECT_GT(Decode(kTypeArea, AreaBytes(8192)), 0);
  EXPECT_EQ(Decode(kTypeArea, AreaBytes(1)), kDecodeMalformed);
  EXPECT_EQ(Decode(kTypeArea, AreaBytes(8193)), kDecodeMalformed);
  // Seven bytes hold the header and a single zero, too little for the strings and points.
  EXPECT_EQ(Decode(kTypeArea, std::vector<uint8_t>{101, 0, 101, 0, 0, 0, 0}), kDecodeMalformed);
}

TEST(Shape, PointCountMustMatch) {
  DecodedObject object;
  ASSERT_GT(Decode(kTypeShape, SampleRecord(kTypeShape), &object), 0);
  EXPECT_EQ(object.As<ShapeRecord>()->precision, 7);
  // The sample shape's first point has latitude 30.5, which is read back as a double.
  EXPECT_DOUBLE_EQ(object.As<ShapeRecord>()->points.points[0].latitude, 30.5);
  std::vector<uint8_t> wrong_count = SampleRecord(kTypeShape);
  // In the sample, byte 16 holds the point count, and 4 no longer matches the points that follow.
  wrong_count[16] = 4;
  EXPECT_EQ(Decode(kTypeShape, wrong_count), kDecodeMalformed);

  ByteWriter v101;
  v101.U16(101).U16(101).PadTo(18).ShortString("s").ShortString("").ShortString("");
  // In version 101 the point count is at byte 17 of an 18-byte header, and it must equal the 2
  // points written.
  v101.SetU8(17, 2);
  v101.Bytes(EncodePointList(Points(2)));
  EXPECT_GT(Decode(kTypeShape, v101.Data()), 0);
  v101.SetU8(17, 3);
  EXPECT_EQ(Decode(kTypeShape, v101.Data()), kDecodeMalformed);
}

// ---- Route ------------------------------------------------------------------

std::vector<uint8_t> Step(uint8_t text_length_byte, uint8_t name_length_byte) {
  ByteWriter step;
  // The length bytes keep bit 7 apart: only the low 7 bits choose how many zero bytes follow, so
  // 0x83 still writes 3 bytes and differs from 3 only by its flag bit.
  step.U8(1).U16(9).U8(text_length_byte).Zeros(text_length_byte & 0x7F);
  step.U8(name_length_byte).Zeros(name_length_byte & 0x7F);
  step.Bytes(EncodePointList(Points(2)));
  ByteWriter out;
  // Each step starts with a 32-bit length that covers exactly the bytes after it.
  out.U32(static_cast<uint32_t>(step.Size())).Bytes(step.Data());
  return out.Take();
}

std::vector<uint8_t> Route101(uint8_t count_low, uint8_t count_high, size_t steps) {
  ByteWriter out;
  // The count is split: byte 2 is the high part and byte 4 the low part, as the comment in
  // StepCounts describes, and the header is padded to 34 bytes.
  out.U16(101).U8(count_high).U8(0).U8(count_low).PadTo(34);
  out.ShortString("a").ShortString("b").ShortString("c").ShortString("d");
  for (size_t i = 0; i < steps; ++i) out.Bytes(Step(3, 2));
  return out.Take();
}

TEST(Route, StepCounts) {
  DecodedObject object;
  ASSERT_GT(Decode(kTypeRoute, SampleRecord(kTypeRoute), &object), 0);
  const RouteRecord* route = object.As<RouteRecord>();
  ASSERT_EQ(route->steps.size(), 2u);
  EXPECT_EQ(route->steps[1].text, "right");
  EXPECT_EQ(route->steps[1].names, std::vector<std::string>{"via"});
  EXPECT_EQ(route->steps[1].value, 7);

  // Version 101: byte 4 plus 128 x byte 2 when byte 2 is positive. Byte 2 is
  // also the low byte of the lowest reader version, so it stays small here.
  ASSERT_GT(Decode(kTypeRoute, Route101(2, 0, 2), &object), 0);
  EXPECT_EQ(object.As<RouteRecord>()->strings[3], "d");
  // Low byte 1 and high byte 1 give 1 + 128 * 1 = 129 steps, which the 129 steps written match.
  EXPECT_GT(Decode(kTypeRoute, Route101(1, 1, 129)), 0);
  EXPECT_EQ(Decode(kTypeRoute, Route101(2, 0, 1)), kDecodeMalformed);     // one step short
  EXPECT_EQ(Decode(kTypeRoute, Route101(0, 0, 0)), kDecodeMalformed);     // no step
  EXPECT_EQ(Decode(kTypeRoute, Route101(0x80, 0, 0)), kDecodeMalformed);  // negative
}

TEST(Route, LengthBytesWithBit7SetMakeTheStepInvalid) {
  auto route = [](std::vector<uint8_t> step) {
    ByteWriter out;
    // Version 102 uses a 61-byte header whose step count is a 16-bit value at offset 28, set to
    // one step here.
    out.U16(102).U16(101).PadTo(61);
    out.SetU16(28, 1);
    out.ShortString("").ShortString("").ShortString("").LongString4("").Bytes(step);
    return out.Take();
  };
  // Length bytes of 3 and 2 without bit 7 form a valid step, the baseline for the two refusals
  // that follow.
  EXPECT_GT(Decode(kTypeRoute, route(Step(3, 2))), 0);
  EXPECT_EQ(Decode(kTypeRoute, route(Step(0x83, 2))), kDecodeMalformed);
  EXPECT_EQ(Decode(kTypeRoute, route(Step(3, 0x82))), kDecodeMalformed);
  std::vector<uint8_t> lying = Step(3, 2);
  lying[0] += 1;  // step length one past the record
  EXPECT_EQ(Decode(kTypeRoute, route(lying)), kDecodeMalformed);
}

// ---- Map object -------------------------------------------------------------

std::vector<uint8_t> MapObject102(uint8_t container_type, const std::vector<uint8_t>& nested) {
  ByteWriter out;
  // Version 102 has a 31-byte header, and byte 28 holds the type of the nested container that
  // follows the strings.
  out.U16(102).U16(102).PadTo(31);
  out.SetU8(28, container_type);
  out.ShortString("map").ShortString("").LongString4("").Bytes(nested);
  return out.Take();
}

TEST(MapObject, MembersOfTheDrawnTypesOnly) {
  DecodedObject object;
  ASSERT_GT(Decode(kTypeMapObject, SampleRecord(kTypeMapObject), &object), 0);
  const MapObjectRecord* map = object.As<MapObjectRecord>();
  ASSERT_EQ(map->members.size(), 2u);
  EXPECT_EQ(map->members[1].type, kTypeTrack);

  // Single-form nested container (type in byte 28), and no members at all.
  EXPECT_GT(Decode(kTypeMapObject, MapObject102(kTypeArea, SampleRecord(kTypeArea))), 0);
  // Type 100 with no bytes is a list form with no members, which is accepted.
  EXPECT_GT(Decode(kTypeMapObject, MapObject102(100, {})), 0);

  // A folder is not one of the member types a map object accepts, even in single form.
  EXPECT_EQ(Decode(kTypeMapObject, MapObject102(kTypeFolder, SampleRecord(kTypeFolder))), kDecodeMalformed);
  // A text chunk inside the list form is refused just like a folder.
  EXPECT_EQ(Decode(kTypeMapObject, MapObject102(100, ChunkList({{kTypeText, Bytes("text")}}))),
            kDecodeMalformed);
  std::vector<uint8_t> bad_track = SampleRecord(kTypeTrack);
  // A track cut to 25 bytes must fail to decode, and that failure refuses the whole map object.
  bad_track.resize(25);
  EXPECT_EQ(Decode(kTypeMapObject, MapObject102(100, ChunkList({{kTypeTrack, bad_track}}))),
            kDecodeMalformed);
  std::vector<uint8_t> trailing = ChunkList({{kTypeArea, SampleRecord(kTypeArea)}});
  // One stray byte after the last complete chunk makes the nested list malformed.
  trailing.push_back(0);
  EXPECT_EQ(Decode(kTypeMapObject, MapObject102(100, trailing)), kDecodeMalformed);
}

TEST(MapObject, Version101HeaderAndStrings) {
  ByteWriter out;
  // In version 101 the container type is the byte right after the two version fields, and the
  // header ends at 8 bytes.
  out.U16(101).U16(101).U8(kTypeArea).PadTo(8);
  out.ShortString("name").ShortString("long one").ShortString("last").Bytes(SampleRecord(kTypeArea));
  DecodedObject object;
  ASSERT_GT(Decode(kTypeMapObject, out.Data(), &object), 0);
  EXPECT_EQ(object.As<MapObjectRecord>()->strings[2], "last");
  EXPECT_EQ(object.As<MapObjectRecord>()->container_type, kTypeArea);
}

// ---- Mark attachment --------------------------------------------------------

TEST(MarkAttachment, HeaderAndDataBytes) {
  DecodedObject object;
  std::vector<uint8_t> record = SampleRecord(kTypeMarkAttachment);
  ASSERT_GT(Decode(kTypeMarkAttachment, record, &object), 0);
  const MarkAttachmentRecord* attachment = object.As<MarkAttachmentRecord>();
  EXPECT_EQ(attachment->name, "photo");
  EXPECT_EQ(attachment->extension, "jpg");
  // The sample's flag byte reads back as 1 alongside its name and extension strings.
  EXPECT_EQ(attachment->flag, 1);
  EXPECT_EQ(attachment->data, Bytes("12345"));
  record.pop_back();  // D = 5 bytes no longer fit
  EXPECT_EQ(Decode(kTypeMarkAttachment, record), kDecodeMalformed);
  // The record needs at least 100 bytes, so 99 zero bytes are refused.
  EXPECT_EQ(Decode(kTypeMarkAttachment, std::vector<uint8_t>(99)), kDecodeMalformed);
  std::vector<uint8_t> negative(100);
  // Bit 7 set in byte 19 of an otherwise zero 100-byte record is enough for a refusal.
  negative[19] = 0x80;
  EXPECT_EQ(Decode(kTypeMarkAttachment, negative), kDecodeMalformed);
}

// ---- Object and object group ------------------------------------------------

TEST(Object, WrapsOneRecordThatMustDecode) {
  DecodedObject object;
  ASSERT_GT(Decode(kTypeObject, WrapObject(kTypeTrack, SampleRecord(kTypeTrack)), &object), 0);
  const ObjectRecord* wrapper = object.As<ObjectRecord>();
  ASSERT_EQ(wrapper->inner.size(), 1u);
  EXPECT_NE(wrapper->inner[0].As<TrackRecord>(), nullptr);
  // Type 42 is not a known type, so the wrapped record cannot decode and the wrapper is refused.
  EXPECT_EQ(Decode(kTypeObject, WrapObject(42, Bytes("unknown"))), kDecodeMalformed);
  std::vector<uint8_t> lying = WrapObject(kTypeText, Bytes("text"));
  // Byte 16 is set to 5 while the wrapped text is 4 bytes long, so the two disagree.
  lying[16] = 5;
  EXPECT_EQ(Decode(kTypeObject, lying), kDecodeMalformed);
  // The wrapper needs at least 64 bytes, so 63 are refused.
  EXPECT_EQ(Decode(kTypeObject, std::vector<uint8_t>(63)), kDecodeMalformed);
}

FolderRecord FolderWith(int32_t children) {
  FolderRecord folder;
  // The child count tells the group decoder how many following objects belong to this folder.
  folder.child_count = children;
  folder.name = "f" + std::to_string(children);
  return folder;
}

std::pair<int32_t, std::vector<uint8_t>> FolderObject(int32_t children) {
  // Each folder is encoded, wrapped in an object record, and offered as a chunk of type
  // kTypeObject.
  return {kTypeObject, WrapObject(kTypeFolder, EncodeFolderRecord(FolderWith(children)))};
}

std::pair<int32_t, std::vector<uint8_t>> TextObject() {
  return {kTypeObject, WrapObject(kTypeText, Bytes("leaf"))};
}

TEST(ObjectGroup, FlattenedTreeWithLevels) {
  // top(3): leaf, sub(2): leaf, leaf; empty(0)
  std::vector<uint8_t> nested = ChunkList(
      {FolderObject(3), TextObject(), FolderObject(2), TextObject(), TextObject(), FolderObject(0)});
  DecodedObject object;
  ASSERT_GT(Decode(kTypeObjectGroup, ObjectGroup(100, nested), &object), 0);
  const ObjectGroupRecord* group = object.As<ObjectGroupRecord>();
  // The top folder is level 0, its three members level 1, the two leaves of sub level 2, and the
  // empty folder returns to level 1.
  EXPECT_EQ(group->levels, (std::vector<uint16_t>{0, 1, 1, 2, 2, 1}));
  ASSERT_EQ(group->objects.size(), 6u);
  // Object 2 is the sub folder, reached through its object wrapper.
  EXPECT_EQ(group->objects[2].As<ObjectRecord>()->inner[0].As<FolderRecord>()->child_count, 2);

  // A single folder in single form is a whole tree.
  EXPECT_GT(Decode(kTypeObjectGroup, ObjectGroup(kTypeObject, FolderObject(0).second)), 0);
}

TEST(ObjectGroup, RefusesTreesThatDoNotAddUp) {
  // Every case is placed in a list-form group of type 100, so only the tree shape differs between
  // cases.
  auto decode = [](std::vector<std::pair<int32_t, std::vector<uint8_t>>> chunks) {
    return Decode(kTypeObjectGroup, ObjectGroup(100, ChunkList(chunks)));
  };
  EXPECT_EQ(decode({FolderObject(2), TextObject()}), kDecodeMalformed);  // a member short
  // One leaf uses up the folder's single child, which leaves the last leaf as a second top-level
  // object.
  EXPECT_EQ(decode({FolderObject(1), TextObject(), TextObject()}),
            kDecodeMalformed);                                                    // two top-level objects
  EXPECT_EQ(decode({FolderObject(0), FolderObject(0)}), kDecodeMalformed);        // two top-level objects
  EXPECT_EQ(decode({TextObject()}), kDecodeMalformed);                            // top is not a folder
  EXPECT_EQ(decode({FolderObject(-1)}), kDecodeMalformed);                        // negative count
  // A count of 0x7FFFFFFF with only one following object cannot be satisfied and must not be
  // trusted.
  EXPECT_EQ(decode({FolderObject(0x7FFFFFFF), TextObject()}), kDecodeMalformed);  // count lies
  // A member must be an object wrapper, so a bare text chunk is refused even where the count
  // expects one child.
  EXPECT_EQ(decode({FolderObject(1), {kTypeText, Bytes("not wrapped")}}), kDecodeMalformed);
  EXPECT_EQ(decode({}), kDecodeMalformed);  // nothing at all
  std::vector<uint8_t> group = ObjectGroup(100, ChunkList({FolderObject(0)}));
  // Byte 20 of the group is changed so that the nested length runs past the end of the record.
  group[20] += 1;  // nested length past the end
  EXPECT_EQ(Decode(kTypeObjectGroup, group), kDecodeMalformed);
  // Thirty-one zero bytes are too few for the group header.
  EXPECT_EQ(Decode(kTypeObjectGroup, std::vector<uint8_t>(31)), kDecodeMalformed);
}

// ---- Typed-header records ---------------------------------------------------

std::vector<uint8_t> TrackExtension103() {
  ByteWriter out;
  // The header is the type and version as 32-bit values, padded to 102 bytes, and then five lists
  // each start with a 32-bit item count.
  out.I32(kTypeTrackExtension).I32(103).PadTo(102);
  for (int list = 0; list < 5; ++list) {
    out.U32(list == 4 ? 2 : 0);
    for (int item = 0; list == 4 && item < 2; ++item) {
      size_t at = out.Size();
      // Each item is 52 fixed bytes followed by its name, with the first value at item offset 0
      // and the name length, 70, at offset 48.
      out.Zeros(52).Text(std::string(70, 'i'));
      out.SetU32(at, 11);
      out.SetU32(at + 48, 70);
    }
  }
  // Eighty zero bytes come between the lists and the texts.
  out.Zeros(80);
  // Nine counted texts of 70 bytes each follow, and decoding keeps 59 bytes of each.
  for (int i = 0; i < 9; ++i) out.CountedText(std::string(70, 't'));
  return out.Take();
}

TEST(TrackExtension, ItemListsAndTexts) {
  DecodedObject object;
  ASSERT_GT(Decode(kTypeTrackExtension, SampleRecord(kTypeTrackExtension), &object), 0);
  const TrackExtensionRecord* extension = object.As<TrackExtensionRecord>();
  // The sample record has two item lists and six texts, against five lists and nine texts in
  // version 103.
  ASSERT_EQ(extension->lists.size(), 2u);
  EXPECT_EQ(extension->lists[0][0].name, "item");
  EXPECT_EQ(extension->texts.size(), 6u);

  ASSERT_GT(Decode(kTypeTrackExtension, TrackExtension103(), &object), 0);
  extension = object.As<TrackExtensionRecord>();
  ASSERT_EQ(extension->lists.size(), 5u);
  EXPECT_EQ(extension->lists[4][1].values[0], 11);
  // The 70-byte item name is cut to 63 bytes, as the text form of a mark cuts its second field.
  EXPECT_EQ(extension->lists[4][1].name, std::string(63, 'i'));
  EXPECT_EQ(extension->texts[8], std::string(59, 't'));
}

TEST(TrackExtension, Refusals) {
  std::vector<uint8_t> record = SampleRecord(kTypeTrackExtension);
  std::vector<uint8_t> newer = record;
  // Byte 4 is the low byte of the 32-bit version, so 104 reads as too new and 101 as malformed.
  newer[4] = 104;
  EXPECT_EQ(Decode(kTypeTrackExtension, newer), kDecodeTooNew);
  std::vector<uint8_t> older = record;
  older[4] = 101;
  EXPECT_EQ(Decode(kTypeTrackExtension, older), kDecodeMalformed);
  std::vector<uint8_t> wrong_type = record;
  // Byte 0 is the low byte of the type field, which must match the type the chunk was decoded as.
  wrong_type[0] = kTypeCustomMap;
  EXPECT_EQ(Decode(kTypeTrackExtension, wrong_type), kDecodeMalformed);
  std::vector<uint8_t> lying_count = record;
  lying_count[102] = 200;  // 200 items of 52 bytes
  EXPECT_EQ(Decode(kTypeTrackExtension, lying_count), kDecodeMalformed);
  record.pop_back();  // the last counted text is cut
  EXPECT_EQ(Decode(kTypeTrackExtension, record), kDecodeMalformed);
}

TEST(TransverseMercator, TextPositionByVersion) {
  DecodedObject object;
  ASSERT_GT(Decode(kTypeTransverseMercator, SampleRecord(kTypeTransverseMercator), &object), 0);
  EXPECT_EQ(object.As<TransverseMercatorRecord>()->text, "zone 50");
  ByteWriter v102;
  // In version 102 the counted text starts at offset 281.
  v102.I32(kTypeTransverseMercator).I32(102).PadTo(281).CountedText("v102");
  ASSERT_GT(Decode(kTypeTransverseMercator, v102.Data(), &object), 0);
  EXPECT_EQ(object.As<TransverseMercatorRecord>()->text, "v102");
  ByteWriter cut;
  // A version 102 record of 200 bytes ends before offset 281, where its text would start.
  cut.I32(kTypeTransverseMercator).I32(102).PadTo(200);
  EXPECT_EQ(Decode(kTypeTransverseMercator, cut.Data()), kDecodeMalformed);
  ByteWriter newer;
  newer.I32(kTypeTransverseMercator).I32(103).PadTo(300);
  // Version 103 is refused as too new even with a 300-byte body.
  EXPECT_EQ(Decode(kTypeTransverseMercator, newer.Data()), kDecodeTooNew);
}

TEST(RelevancePoint, Version101Only) {
  DecodedObject object;
  ASSERT_GT(Decode(kTypeRelevancePoint, SampleRecord(kTypeRelevancePoint), &object), 0);
  EXPECT_EQ(object.As<RelevancePointRecord>()->text, "point");
  std::vector<uint8_t> newer = SampleRecord(kTypeRelevancePoint);
  newer[4] = 102;
  EXPECT_EQ(Decode(kTypeRelevancePoint, newer), kDecodeTooNew);
  ByteWriter negative;
  // A negative 32-bit value at offset 129 of a version 101 record is refused.
  negative.I32(kTypeRelevancePoint).I32(101).PadTo(129).I32(-1);
  EXPECT_EQ(Decode(kTypeRelevancePoint, negative.Data()), kDecodeMalformed);
}

TEST(CustomMap, ThreeTexts) {
  DecodedObject object;
  ASSERT_GT(Decode(kTypeCustomMap, SampleRecord(kTypeCustomMap), &object), 0);
  EXPECT_EQ(object.As<CustomMapRecord>()->texts[2], "c");
  ByteWriter two_texts;
  // All three counted texts are required, so stopping after two is refused.
  two_texts.I32(kTypeCustomMap).I32(101).PadTo(120).CountedText("a").CountedText("b");
  EXPECT_EQ(Decode(kTypeCustomMap, two_texts.Data()), kDecodeMalformed);
  // Nineteen bytes are too few even for the typed header.
  EXPECT_EQ(Decode(kTypeCustomMap, std::vector<uint8_t>(19)), kDecodeMalformed);
}

}  // namespace
}  // namespace codec
