// Decoded object records.
//
// The server uses only: the track's points and coordinate-system byte, the
// text of a text record, and the folder's child count, attributes and
// strings. The other records keep their strings and structure so that tests
// can see what was decoded; header bytes that only the clients interpret are
// not kept. Strings are cut at their first zero byte, as C strings.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "codec/point_list.h"

namespace codec {

// Object types known to the decoder.
enum ObjectType : int32_t {
  kTypeText = 6,
  kTypeMark = 7,
  kTypeTrack = 8,
  kTypeLine = 9,
  kTypeArea = 10,
  kTypeRoute = 11,
  kTypeWideText = 12,
  kTypeShape = 13,
  kTypeMapObject = 20,
  kTypeEmpty = 21,
  kTypeRawData22 = 22,
  kTypeRawData23 = 23,
  kTypeLabel = 26,
  kTypeMarkAttachment = 28,
  kTypeRawData29 = 29,
  kTypeFolder = 30,
  kTypeObject = 31,
  kTypeObjectGroup = 32,
  kTypeTrackExtension = 34,
  kTypeTransverseMercator = 35,
  kTypeRelevancePoint = 36,
  kTypeCustomMap = 37,
};

struct DecodedObject;

// Type 6. `text` holds all the record's bytes; text.c_str() is the
// zero-terminated text of the record.
struct TextRecord {
  std::string text;
};

// Types 12, 22, 23, 29: the record's bytes followed by the decoder's zero
// terminator (one byte, two for wide text).
struct RawRecord {
  std::vector<uint8_t> bytes;
};

// Type 21.
struct EmptyRecord {};

// Type 26.
struct LabelRecord {
  std::string text;
};

// Versioned header of types 7 to 13 and 20.
struct VersionedHeader {
  uint16_t version = 0;         // format version
  uint16_t lowest_version = 0;  // lowest reader version
};

// Type 8.
struct TrackRecord {
  VersionedHeader header;
  uint8_t precision = 0;          // byte 4 from version 102 on, else 0
  uint8_t coordinate_system = 0;  // byte 6 from version 102 on, else 0; 0 = GCJ-02
  std::string name;               // short string, capacity 100
  std::string description;        // short string, capacity 255
  std::string third;              // long string
  PointList points;

  bool IsGcj02() const { return coordinate_system == 0; }
};

// Type 30.
struct FolderRecord {
  VersionedHeader header;  // read, not written back by EncodeFolder
  int32_t child_count = 0;
  // EncodeFolder refuses a child count below this; decoding sets it to 0.
  int32_t child_count_min = 0;
  std::array<uint8_t, 12> attributes12{};  // bytes 20-31
  std::array<uint8_t, 16> attributes16{};  // bytes 32-47
  uint32_t attribute_a = 0;                // bytes 48-51
  uint32_t attribute_b = 0;                // bytes 52-55
  uint32_t attribute_c = 0;                // bytes 56-59
  std::string name;                        // short string, capacity 100
  std::string second;                      // short string, capacity 256
};

// Type 7, binary form or legacy text form ("101,...").
struct MarkRecord {
  VersionedHeader header;
  bool text_form = false;
  // Text form only: the fields of "%d,%lf,%lf,%d,%d,%d,%d" (0 where absent).
  int32_t text_version = 0;
  std::array<double, 2> text_numbers{};
  std::array<int32_t, 4> text_integers{};
  std::string name;    // S(100); text form: at most 99 bytes
  std::string second;  // S(64); text form: at most 63 bytes
  std::string third;   // L4; text form: the rest less a final ']'
  std::string fourth;  // S(100), binary versions above 102 except 104
};

// Type 9.
struct LineRecord {
  VersionedHeader header;
  std::string name, second, third;
  std::vector<uint8_t> nodes;  // one byte per point
  PointList points;
};

// Type 10.
struct AreaRecord {
  VersionedHeader header;
  std::string name, second, third;
  PointList points;
};

struct RouteStep {
  uint16_t value = 0;
  std::string text;
  std::vector<std::string> names;
  PointList points;
};

// Type 11.
struct RouteRecord {
  VersionedHeader header;
  std::array<std::string, 4> strings;  // in record order
  std::vector<RouteStep> steps;
};

// Type 13.
struct ShapeRecord {
  VersionedHeader header;
  uint8_t precision = 0;
  std::string name, second, third;
  PointList points;
};

// Type 20: objects of types 7 to 11 and 13 in a nested container.
struct MapObjectRecord {
  VersionedHeader header;
  std::array<std::string, 3> strings;  // in record order
  int32_t container_type = 0;
  std::vector<DecodedObject> members;
};

// Type 28.
struct MarkAttachmentRecord {
  std::array<uint32_t, 5> values{};  // at 8, 12, 16 (data length), 20, 24
  std::string name;                  // at 28, up to 51 bytes
  std::string extension;             // at 80, up to 9 bytes
  uint8_t flag = 0;                  // byte 90
  std::vector<uint8_t> data;
};

// Type 31: a 64-byte header wrapping one record of another type.
struct ObjectRecord {
  int32_t inner_type = 0;
  std::array<int32_t, 5> values{};   // at 24, 28, 32, 44, 48
  std::vector<DecodedObject> inner;  // exactly one object
};

// Type 32: a folder tree flattened in a nested container. objects[i] is
// always a type-31 object; levels[i] is its depth (0 for the top folder).
struct ObjectGroupRecord {
  int32_t container_type = 0;
  std::vector<DecodedObject> objects;
  std::vector<uint16_t> levels;
};

// One item of a type-34 item list.
struct AttributeItem {
  std::array<int32_t, 6> values{};
  std::array<uint8_t, 5> bytes{};
  std::string name;  // at most 63 bytes kept
};

// Type 34.
struct TrackExtensionRecord {
  int32_t version = 0;
  std::vector<std::vector<AttributeItem>> lists;  // 2 (version 102) or 5 (103)
  std::vector<std::string> texts;                 // 6 (102) or 9 (103)
};

// Type 35.
struct TransverseMercatorRecord {
  int32_t version = 0;
  std::string text;
};

// Type 36.
struct RelevancePointRecord {
  std::string text;
};

// Type 37.
struct CustomMapRecord {
  std::array<std::string, 3> texts;
};

struct DecodedObject {
  int32_t type = 0;
  std::variant<std::monostate, TextRecord, RawRecord, EmptyRecord, LabelRecord, TrackRecord, FolderRecord,
               MarkRecord, LineRecord, AreaRecord, RouteRecord, ShapeRecord, MapObjectRecord,
               MarkAttachmentRecord, ObjectRecord, ObjectGroupRecord, TrackExtensionRecord,
               TransverseMercatorRecord, RelevancePointRecord, CustomMapRecord>
      value;

  // The decoded record as T, or null when it holds another kind.
  template <class T>
  const T* As() const {
    return std::get_if<T>(&value);
  }
};

}  // namespace codec
