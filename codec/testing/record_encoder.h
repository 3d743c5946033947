// Record encoders for tests, benchmarks and fuzz seeds: records are built from
// values, not hex dumps. Not part of the server. Functions throw
// std::invalid_argument for values the format cannot carry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/objects.h"
#include "codec/point_list.h"

namespace codec::testing {

// Appends little-endian fields and the string fields of the records.
class ByteWriter {
 public:
  ByteWriter& U8(uint8_t v);
  ByteWriter& U16(uint16_t v);
  ByteWriter& U32(uint32_t v);
  ByteWriter& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  ByteWriter& U64(uint64_t v);
  ByteWriter& I64(int64_t v) { return U64(static_cast<uint64_t>(v)); }
  ByteWriter& Bytes(std::span<const uint8_t> bytes);
  ByteWriter& Text(std::string_view text);  // the bytes alone, no length
  ByteWriter& Zeros(size_t n);
  ByteWriter& PadTo(size_t size);                  // zeros up to `size`
  ByteWriter& ShortString(std::string_view text);  // 1-byte length
  ByteWriter& LongString4(std::string_view text);  // 4-byte length
  ByteWriter& CountedText(std::string_view text) { return LongString4(text); }

  void SetU8(size_t at, uint8_t v);
  void SetU16(size_t at, uint16_t v);
  void SetU32(size_t at, uint32_t v);

  size_t Size() const { return bytes_.size(); }
  const std::vector<uint8_t>& Data() const { return bytes_; }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// How the altitude words are carried (see the altitude block of the point list).
enum class AltitudeForm {
  kNone,                  // no altitude block
  kDeltas,                // bit 24 clear: deltas of the whole words
  kDeltasThenExtraBytes,  // bit 24 clear, bit 25 set: deltas of bits 0-15, extra bytes for 16-23
  kExtraBytesOnly,        // bits 24 and 25 set: further words have only bits 16-23
};

struct PointListSpec {
  std::vector<TrackPoint> points;  // latitude and longitude are rounded to the form's scale
  int precision = 0;               // <= 5 fixed form, > 5 precise form
  bool with_times = false;         // first time must be >= kTimeBlockThreshold
  AltitudeForm altitude = AltitudeForm::kNone;
  int min_size_code = 0;         // fixed form: smallest delta group size code to use (0-3)
  std::vector<uint64_t> extra1;  // tagged blocks, written when not empty (one value per point)
  std::vector<uint32_t> extra2;
  std::vector<uint64_t> extra3;
};
std::vector<uint8_t> EncodePointList(const PointListSpec& spec);

// The coordinate value that a point list stores for `degrees` at `precision`,
// and the degrees a decoder reads back from it.
int64_t ScaledCoordinate(double degrees, int precision);
double ExpectedDegrees(double degrees, int precision);

struct TrackSpec {
  uint16_t version = 103;  // 101, 102, 103 (or above: the 103 layout)
  uint16_t lowest_version = 101;
  uint8_t coordinate_system = 0;  // not stored by version 101
  std::string name, description, third;
  PointListSpec points;  // its precision goes to byte 4 (version 101: must be 0)
};
std::vector<uint8_t> EncodeTrack(const TrackSpec& spec);

// A type-30 record with the folder's version fields; the reserved bytes
// (4-15, 60-99) are filled with `reserved_fill`.
std::vector<uint8_t> EncodeFolderRecord(const FolderRecord& folder, uint8_t reserved_fill = 0);

// List-form bytes: one chunk {length, type, bytes} per entry.
std::vector<uint8_t> ChunkList(const std::vector<std::pair<int32_t, std::vector<uint8_t>>>& chunks);
// A type-31 record wrapping `inner` of `inner_type`.
std::vector<uint8_t> WrapObject(int32_t inner_type, std::span<const uint8_t> inner);
// A type-32 record around a nested container.
std::vector<uint8_t> ObjectGroup(int32_t container_type, std::span<const uint8_t> nested);

}  // namespace codec::testing
