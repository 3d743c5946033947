/*
 * Builds one small record per object type from fixed values, so decoder tests and fuzzers start
 * from bytes known to decode. Records with point lists go through EncodePointList or EncodeTrack.
 * The others are laid out by hand with ByteWriter: each fixed header is padded to its length, then
 * its counts are patched in with SetU8, SetU16 or SetU32. SampleRecord maps a type constant to its
 * builder. The group sample nests folder and track records inside wrapper chunks.
 */
#include "codec/testing/sample_records.h"

#include <stdexcept>

#include "codec/objects.h"
#include "codec/testing/record_encoder.h"

namespace codec::testing {
namespace {

// At precision 0 the first delta is (12, 34), which fits size code 0. The second is (-32, 76),
// which needs code 1 because 76 needs more than 6 bits.
PointListSpec ThreePoints(int precision) {
  PointListSpec spec;
  spec.precision = precision;
  spec.points = {{30.5, 114.25, 0, 0}, {30.50012, 114.25034, 0, 0}, {30.4998, 114.2511, 0, 0}};
  return spec;
}

std::vector<uint8_t> Mark() {
  ByteWriter out;
  // Version 105 with lowest reader 101; 331 zero bytes of fixed part precede four strings, and the
  // third has a 4-byte length.
  out.U16(105).U16(101).PadTo(300).Zeros(31);
  out.ShortString("mark").ShortString("note").LongString4("third").ShortString("fourth");
  return out.Take();
}

std::vector<uint8_t> Track() {
  TrackSpec spec;
  spec.name = "track";
  spec.points = ThreePoints(0);
  return EncodeTrack(spec);
}

std::vector<uint8_t> Line() {
  ByteWriter out;
  out.U16(102).U16(101).PadTo(31);
  out.SetU8(30, 3);  // node count
  out.ShortString("line").ShortString("").LongString4("");
  // One byte per node counted at byte 30, placed after the strings and before the point list.
  out.U8(1).U8(0).U8(2);  // node bytes
  out.Bytes(EncodePointList(ThreePoints(0)));
  return out.Take();
}

std::vector<uint8_t> Area() {
  ByteWriter out;
  out.U16(102).U16(101).PadTo(38);
  out.ShortString("area").ShortString("").LongString4("");
  out.Bytes(EncodePointList(ThreePoints(0)));
  return out.Take();
}

std::vector<uint8_t> RouteStep(std::string_view text) {
  ByteWriter step;
  // The step body is a byte, the 16-bit value 7, two short strings and a two-point list, with the
  // third point dropped.
  step.U8(1).U16(7).ShortString(text).ShortString("via");
  PointListSpec points = ThreePoints(0);
  points.points.pop_back();
  step.Bytes(EncodePointList(points));
  ByteWriter out;
  // The whole step gets a 4-byte length in front, reusing LongString4 over its raw bytes.
  out.LongString4(std::string_view(reinterpret_cast<const char*>(step.Data().data()), step.Size()));
  return out.Take();
}

std::vector<uint8_t> Route() {
  ByteWriter out;
  out.U16(102).U16(101).PadTo(61);
  out.SetU16(28, 2);  // step count
  out.ShortString("route").ShortString("from").ShortString("to").LongString4("");
  // Exactly two steps, matching the count patched at byte 28.
  out.Bytes(RouteStep("left")).Bytes(RouteStep("right"));
  return out.Take();
}

std::vector<uint8_t> Shape() {
  ByteWriter out;
  // A version 103 header of 100 bytes; the precision 7 at byte 4 matches the precise form of the
  // point list below.
  out.U16(103).U16(101).PadTo(100);
  out.SetU8(4, 7);    // precision
  out.SetU32(16, 3);  // point count
  out.ShortString("shape").ShortString("").LongString4("");
  out.Bytes(EncodePointList(ThreePoints(7)));
  return out.Take();
}

std::vector<uint8_t> MapObject() {
  ByteWriter out;
  out.U16(102).U16(101).PadTo(31);
  out.SetU8(28, 100);  // nested container type: list form
  out.ShortString("map object").ShortString("").LongString4("");
  // A list-form container of two chunks, a mark and a track.
  out.Bytes(ChunkList({{kTypeMark, Mark()}, {kTypeTrack, Track()}}));
  return out.Take();
}

std::vector<uint8_t> Label() {
  ByteWriter out;
  out.PadTo(16).ShortString("label");
  return out.Take();
}

std::vector<uint8_t> MarkAttachment() {
  ByteWriter out;
  // Each PadTo jumps to the next fixed offset: 5 at 16, texts at 28 and 80, the byte 1 at 90, and
  // the last text from 100.
  out.PadTo(16).U32(5).PadTo(28).Text("photo").PadTo(80).Text("jpg").PadTo(90).U8(1).PadTo(100);
  out.Text("12345");
  return out.Take();
}

FolderRecord Folder(int32_t children, std::string name) {
  FolderRecord folder;
  folder.header = {101, 101};
  folder.child_count = children;
  folder.name = std::move(name);
  return folder;
}

std::vector<uint8_t> ObjectGroupSample() {
  // A folder holding a track and an empty subfolder.
  std::vector<uint8_t> top = EncodeFolderRecord(Folder(2, "top"));
  std::vector<uint8_t> sub = EncodeFolderRecord(Folder(0, "sub"));
  std::vector<uint8_t> nested = ChunkList({{kTypeObject, WrapObject(kTypeFolder, top)},
                                           {kTypeObject, WrapObject(kTypeTrack, Track())},
                                           {kTypeObject, WrapObject(kTypeFolder, sub)}});
  // Type 100 is the same list form that MapObject names at byte 28.
  return ObjectGroup(100, nested);
}

std::vector<uint8_t> TrackExtension() {
  ByteWriter out;
  // These records start with their own type and a format version, 102 here, before the padded
  // fixed part.
  out.I32(kTypeTrackExtension).I32(102).PadTo(102);
  out.U32(1);  // first item list: one item
  // The item's start is kept so the length 4 of the "item" text can be patched at item+48, inside
  // its 52 zero bytes.
  size_t item = out.Size();
  out.Zeros(52).Text("item");
  out.SetU32(item + 48, 4);
  out.U32(0);  // second item list: empty
  out.Zeros(80);
  // Six strings, each with a 4-byte length.
  for (int i = 0; i < 6; ++i) out.CountedText("text");
  return out.Take();
}

std::vector<uint8_t> TransverseMercator() {
  ByteWriter out;
  out.I32(kTypeTransverseMercator).I32(101).PadTo(172).CountedText("zone 50");
  return out.Take();
}

std::vector<uint8_t> RelevancePoint() {
  ByteWriter out;
  out.I32(kTypeRelevancePoint).I32(101).PadTo(129).CountedText("point");
  return out.Take();
}

std::vector<uint8_t> CustomMap() {
  ByteWriter out;
  out.I32(kTypeCustomMap).I32(101).PadTo(120).CountedText("a").CountedText("b").CountedText("c");
  return out.Take();
}

// The text's bytes alone, with no length and no terminator.
std::vector<uint8_t> Of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace

const std::vector<int32_t>& KnownTypes() {
  static const std::vector<int32_t> types = {6,  7,  8,  9,  10, 11, 12, 13, 20, 21, 22,
                                             23, 26, 28, 29, 30, 31, 32, 34, 35, 36, 37};
  return types;
}

std::vector<uint8_t> SampleRecord(int32_t type) {
  switch (type) {
    case kTypeText:
      return Of("hello");
    case kTypeMark:
      return Mark();
    case kTypeTrack:
      return Track();
    case kTypeLine:
      return Line();
    case kTypeArea:
      return Area();
    case kTypeRoute:
      return Route();
    case kTypeWideText:
      // Two 16-bit little-endian units.
      return {'h', 0, 'i', 0};
    case kTypeShape:
      return Shape();
    case kTypeMapObject:
      return MapObject();
    case kTypeEmpty:
      return {};
    case kTypeRawData22:
    case kTypeRawData23:
    case kTypeRawData29:
      return {1, 2, 3};
    case kTypeLabel:
      return Label();
    case kTypeMarkAttachment:
      return MarkAttachment();
    case kTypeFolder:
      return EncodeFolderRecord(Folder(0, "folder"));
    case kTypeObject:
      return WrapObject(kTypeText, Of("inner"));
    case kTypeObjectGroup:
      return ObjectGroupSample();
    case kTypeTrackExtension:
      return TrackExtension();
    case kTypeTransverseMercator:
      return TransverseMercator();
    case kTypeRelevancePoint:
      return RelevancePoint();
    case kTypeCustomMap:
      return CustomMap();
    default:
      // Any type without a builder here throws.
      throw std::invalid_argument("no sample for this type");
  }
}

}  // namespace codec::testing
