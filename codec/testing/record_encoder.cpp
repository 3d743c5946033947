/*
 * Builds point lists, tracks, folders and container records byte by byte for tests, throwing
 * std::invalid_argument through Require when a value does not fit its field. ByteWriter appends
 * little-endian integers and length-prefixed strings, and can patch bytes already written. Every
 * encoder collects into one writer and hands back its vector with Take. EncodePointList writes the
 * count and the first point, then one delta group per later point relative to the previous scaled
 * point, then the optional time, altitude and tagged blocks in that order. EncodeTrack and the
 * container helpers wrap such bytes in their headers.
 */
#include "codec/testing/record_encoder.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace codec::testing {
namespace {

void Require(bool condition, const char* what) {
  if (!condition) throw std::invalid_argument(what);
}

// Absolute value as unsigned; negating in uint64_t still gives 2^63 for INT64_MIN.
uint64_t Magnitude(int64_t v) {
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// Fixed form: smallest size code whose fields hold both magnitudes.
void PutFixedGroup(ByteWriter& out, int64_t dlat, int64_t dlon, int min_code) {
  // Field width for size codes 0-3, giving groups of 2, 3, 4 or 8 bytes. The first byte holds the
  // latitude sign in bit 7, the longitude sign in bit 6, the size code in bits 4-5 and the top 4
  // latitude bits.
  static constexpr int kBits[4] = {6, 10, 14, 30};
  uint64_t lat = Magnitude(dlat), lon = Magnitude(dlon);
  // Starting at min_code lets a test force a wider group than needed; the loop widens until both
  // magnitudes fit.
  int s = min_code;
  while (s < 4 && (lat >> kBits[s] || lon >> kBits[s])) ++s;
  Require(s < 4, "fixed-form delta needs more than 30 bits");
  uint8_t c = static_cast<uint8_t>((dlat < 0 ? 0x80 : 0) | (dlon < 0 ? 0x40 : 0) | s << 4);
  auto b = [](uint64_t v) { return static_cast<uint8_t>(v & 0xFF); };
  // Example: dlat -5, dlon 100 needs code 1 because 100 >> 6 is 1. That gives c 0x90 and the bytes
  // 0x90 0x14 0x64.
  switch (s) {
    case 0:
      out.U8(c | b(lat >> 2)).U8(b((lat & 3) << 6 | lon));
      break;
    case 1:
      out.U8(c | b(lat >> 6)).U8(b((lat & 0x3F) << 2 | lon >> 8)).U8(b(lon));
      break;
    case 2:
      out.U8(c | b(lat >> 10)).U8(b(lat >> 2)).U8(b((lat & 3) << 6 | lon >> 8)).U8(b(lon));
      break;
    default:
      out.U8(c | b(lat >> 26)).U8(b(lat >> 18)).U8(b(lat >> 10)).U8(b(lat >> 2));
      out.U8(b((lat & 3) << 6 | lon >> 24)).U8(b(lon >> 16)).U8(b(lon >> 8)).U8(b(lon));
      break;
  }
}

// Precise form: n + 1 bytes, big-endian {signs, n, latitude, longitude}.
void PutPreciseGroup(ByteWriter& out, int64_t dlat, int64_t dlon) {
  uint64_t lat = Magnitude(dlat), lon = Magnitude(dlon);
  // n grows until both magnitudes fit 4n+1 bits. Two sign bits, 4 bits of n and two such fields
  // make 8n+8 bits, which is n+1 bytes, so n 15 allows 61 bits.
  unsigned n = 0;
  while (n < 16 && ((lat >> (4 * n + 1)) || (lon >> (4 * n + 1)))) ++n;
  Require(n < 16, "precise-form delta needs more than 61 bits");
  const unsigned half = 4 * n + 1;
  // Latitude sign in the top bit, longitude sign below it, then n in 4 bits, then the latitude
  // above the low 4n+1 longitude bits. Example: dlat 3, dlon -40 gives n 2 and v 0x480628.
  unsigned __int128 v = static_cast<unsigned __int128>(dlat < 0) << (8 * n + 7) |
                        static_cast<unsigned __int128>(dlon < 0) << (8 * n + 6) |
                        static_cast<unsigned __int128>(n) << (8 * n + 2) |
                        static_cast<unsigned __int128>(lat) << half | lon;
  // Most significant byte first, unlike the little-endian ByteWriter fields; the example above is
  // written 48 06 28.
  for (int byte = static_cast<int>(n); byte >= 0; --byte) out.U8(static_cast<uint8_t>(v >> (8 * byte)));
}

// The top two bits of the first byte give the length: 00 for zero, 01 for one byte with 6 bits, 10
// for two bytes with 14, and 11 for four bytes with 30. Example: 300 becomes 0x81 0x2C.
void PutTimeDelta(ByteWriter& out, uint32_t d) {
  Require(d < (1u << 30), "time delta needs more than 30 bits");
  if (d == 0)
    out.U8(0);
  else if (d < 64)
    out.U8(static_cast<uint8_t>(0x40 | d));
  else if (d < (1u << 14))
    out.U8(static_cast<uint8_t>(0x80 | d >> 8)).U8(static_cast<uint8_t>(d));
  else
    out.U8(static_cast<uint8_t>(0xC0 | d >> 24))
        .U8(static_cast<uint8_t>(d >> 16))
        .U8(static_cast<uint8_t>(d >> 8))
        .U8(static_cast<uint8_t>(d));
}

// Uses the same length tags as times, with bit 5 of the first byte as the sign, leaving 5, 13 or
// 29 magnitude bits. Example: -40 becomes 0xA0 0x28.
void PutAltitudeDelta(ByteWriter& out, int64_t delta) {
  uint64_t m = Magnitude(delta);
  Require(m < (1u << 29), "altitude delta needs more than 29 bits");
  uint8_t sign = delta < 0 ? 0x20 : 0;
  if (m == 0)
    out.U8(0);
  else if (m < 32)
    out.U8(static_cast<uint8_t>(0x40 | sign | m));
  else if (m < (1u << 13))
    out.U8(static_cast<uint8_t>(0x80 | sign | m >> 8)).U8(static_cast<uint8_t>(m));
  else
    out.U8(static_cast<uint8_t>(0xC0 | sign | m >> 24))
        .U8(static_cast<uint8_t>(m >> 16))
        .U8(static_cast<uint8_t>(m >> 8))
        .U8(static_cast<uint8_t>(m));
}

void PutAltitudes(ByteWriter& out, const PointListSpec& spec) {
  const auto& p = spec.points;
  // Checked before the switch, so even kNone needs a first word within 24 bits; this keeps flag
  // bits 24 and 25 free for the OR below.
  Require(p[0].altitude <= 0xFFFFFF, "first altitude word must fit 24 bits");
  switch (spec.altitude) {
    case AltitudeForm::kNone:
      return;
    case AltitudeForm::kDeltas:
      out.U32(p[0].altitude);
      for (size_t i = 1; i < p.size(); ++i)
        PutAltitudeDelta(out, int64_t{static_cast<int32_t>(p[i].altitude)} - (p[i - 1].altitude & 0xFFFF));
      return;
    case AltitudeForm::kDeltasThenExtraBytes:
      out.U32(p[0].altitude | kAltitudeExtraRun);
      for (size_t i = 1; i < p.size(); ++i) {
        Require(p[i].altitude <= 0xFFFFFF, "altitude word must fit 24 bits");
        // Only the low 16 bits take part in these deltas; bits 16-23 of each later point go into
        // the byte run after them.
        PutAltitudeDelta(out, int64_t{p[i].altitude & 0xFFFF} - (p[i - 1].altitude & 0xFFFF));
      }
      out.U32(0);  // the 4 bytes skipped before the extra-byte run
      for (size_t i = 1; i < p.size(); ++i) out.U8(static_cast<uint8_t>(p[i].altitude >> 16));
      return;
    case AltitudeForm::kExtraBytesOnly:
      // With no deltas each later point is one byte, so its word may carry only bits 16-23.
      out.U32(p[0].altitude | kAltitudeNoDeltas | kAltitudeExtraRun);
      for (size_t i = 1; i < p.size(); ++i) {
        Require((p[i].altitude & ~0xFF0000u) == 0, "only bits 16-23 can be carried");
        out.U8(static_cast<uint8_t>(p[i].altitude >> 16));
      }
      return;
  }
}

template <class T>
void PutTagged(ByteWriter& out, uint32_t tag, const std::vector<T>& values, size_t n) {
  // An empty vector means the block is absent; otherwise the tag precedes exactly one value per
  // point, 8 or 4 bytes by element size.
  if (values.empty()) return;
  Require(values.size() == n, "an extra block needs one value per point");
  out.U32(tag);
  for (T v : values) {
    if constexpr (sizeof(T) == 8)
      out.U64(v);
    else
      out.U32(v);
  }
}

}  // namespace

ByteWriter& ByteWriter::U8(uint8_t v) {
  bytes_.push_back(v);
  return *this;
}
// Each wider write is built from two narrower ones with the low half first, so every multi-byte
// field comes out little-endian.
ByteWriter& ByteWriter::U16(uint16_t v) {
  return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8));
}
ByteWriter& ByteWriter::U32(uint32_t v) {
  return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16));
}
ByteWriter& ByteWriter::U64(uint64_t v) {
  return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32));
}
ByteWriter& ByteWriter::Bytes(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}
ByteWriter& ByteWriter::Text(std::string_view text) {
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return *this;
}
ByteWriter& ByteWriter::Zeros(size_t n) {
  bytes_.resize(bytes_.size() + n, 0);
  return *this;
}
// Refuses to shrink, so a header already longer than its fixed length throws instead of being cut.
ByteWriter& ByteWriter::PadTo(size_t size) {
  Require(size >= bytes_.size(), "PadTo below the current size");
  bytes_.resize(size, 0);
  return *this;
}
ByteWriter& ByteWriter::ShortString(std::string_view text) {
  Require(text.size() <= 255, "short string longer than 255 bytes");
  return U8(static_cast<uint8_t>(text.size())).Text(text);
}
ByteWriter& ByteWriter::LongString4(std::string_view text) {
  return U32(static_cast<uint32_t>(text.size())).Text(text);
}
// Goes through vector::at, so a position past the end throws std::out_of_range rather than growing
// the buffer.
void ByteWriter::SetU8(size_t at, uint8_t v) {
  bytes_.at(at) = v;
}
void ByteWriter::SetU16(size_t at, uint16_t v) {
  SetU8(at, static_cast<uint8_t>(v));
  SetU8(at + 1, static_cast<uint8_t>(v >> 8));
}
void ByteWriter::SetU32(size_t at, uint32_t v) {
  SetU16(at, static_cast<uint16_t>(v));
  SetU16(at + 2, static_cast<uint16_t>(v >> 16));
}

// The fixed form stores 1e-5 degree steps and the precise form uses PreciseScale; llround rounds
// half away from zero. Example: 30.50012 at precision 0 gives 3050012.
int64_t ScaledCoordinate(double degrees, int precision) {
  double scale = precision <= 5 ? 100000.0 : PreciseScale(precision);
  return std::llround(degrees * scale);
}

// Rounds and then divides by the same scale, giving the degrees the stored integer stands for, so
// tests can compare decoded values exactly.
double ExpectedDegrees(double degrees, int precision) {
  double scale = precision <= 5 ? 100000.0 : PreciseScale(precision);
  return static_cast<double>(ScaledCoordinate(degrees, precision)) / scale;
}

std::vector<uint8_t> EncodePointList(const PointListSpec& spec) {
  const auto& p = spec.points;
  Require(!p.empty() && p.size() <= static_cast<size_t>(kMaxListPoints),
          "a point list holds 1 to 65535 points");
  ByteWriter out;
  const bool fixed = spec.precision <= 5;
  out.U32(static_cast<uint32_t>(p.size()));
  int64_t lat = ScaledCoordinate(p[0].latitude, spec.precision);
  int64_t lon = ScaledCoordinate(p[0].longitude, spec.precision);
  // The fixed form stores the first point as two 32-bit values; the precise form puts 4 zero bytes
  // before two 64-bit values.
  if (fixed) {
    Require(lat == static_cast<int32_t>(lat) && lon == static_cast<int32_t>(lon), "coordinate out of range");
    out.I32(static_cast<int32_t>(lat)).I32(static_cast<int32_t>(lon));
  } else {
    out.U32(0).I64(lat).I64(lon);
  }
  // Deltas are taken between rounded integers, not degrees, so rounding errors do not build up
  // along the list.
  for (size_t i = 1; i < p.size(); ++i) {
    int64_t next_lat = ScaledCoordinate(p[i].latitude, spec.precision);
    int64_t next_lon = ScaledCoordinate(p[i].longitude, spec.precision);
    if (fixed)
      PutFixedGroup(out, next_lat - lat, next_lon - lon, spec.min_size_code);
    else
      PutPreciseGroup(out, next_lat - lat, next_lon - lon);
    lat = next_lat;
    lon = next_lon;
  }
  if (spec.with_times) {
    // A first time below the threshold would read as no time block. A later time below its
    // predecessor wraps to a huge unsigned delta, and PutTimeDelta throws.
    Require(p[0].time >= kTimeBlockThreshold, "first time below the time-block threshold");
    out.U32(p[0].time);
    for (size_t i = 1; i < p.size(); ++i) PutTimeDelta(out, p[i].time - p[i - 1].time);
  }
  // The order is fixed: altitudes, then the extra blocks with tags 1, 2 and 3.
  PutAltitudes(out, spec);
  PutTagged(out, kExtra1Tag, spec.extra1, p.size());
  PutTagged(out, kExtra2Tag, spec.extra2, p.size());
  PutTagged(out, kExtra3Tag, spec.extra3, p.size());
  return out.Take();
}

std::vector<uint8_t> EncodeTrack(const TrackSpec& spec) {
  ByteWriter out;
  out.U16(spec.version).U16(spec.lowest_version);
  // Version 101 has a 19-byte fixed part with no precision or coordinate-system byte, and a 1-byte
  // length on the third string. Version 102 pads to 51 bytes, and 103 and above pad to 100, with
  // precision at byte 4 and coordinate system at byte 6.
  if (spec.version == 101) {
    Require(spec.points.precision == 0 && spec.coordinate_system == 0,
            "version 101 has no precision or coordinate-system byte");
    out.PadTo(19);
  } else {
    out.PadTo(spec.version == 102 ? 51 : 100);
    out.SetU8(4, static_cast<uint8_t>(spec.points.precision));
    out.SetU8(6, spec.coordinate_system);
  }
  out.ShortString(spec.name).ShortString(spec.description);
  if (spec.version == 101)
    out.ShortString(spec.third);
  else
    out.LongString4(spec.third);
  // The point list goes last and fills the record to its end.
  out.Bytes(EncodePointList(spec.points));
  return out.Take();
}

std::vector<uint8_t> EncodeFolderRecord(const FolderRecord& folder, uint8_t reserved_fill) {
  ByteWriter out;
  out.U16(folder.header.version).U16(folder.header.lowest_version);
  // Bytes 4-15 are reserved; child_count follows at offset 16.
  for (int i = 4; i < 16; ++i) out.U8(reserved_fill);
  out.I32(folder.child_count).Bytes(folder.attributes12).Bytes(folder.attributes16);
  out.U32(folder.attribute_a).U32(folder.attribute_b).U32(folder.attribute_c);
  // Writes 40 bytes from the current position, so it covers 60-99 only when the two attribute
  // arrays total 28 bytes.
  for (int i = 60; i < 100; ++i) out.U8(reserved_fill);
  out.ShortString(folder.name).ShortString(folder.second);
  return out.Take();
}

// Each length counts only the payload, not the 8-byte length and type prefix.
std::vector<uint8_t> ChunkList(const std::vector<std::pair<int32_t, std::vector<uint8_t>>>& chunks) {
  ByteWriter out;
  for (const auto& [type, bytes] : chunks)
    out.U32(static_cast<uint32_t>(bytes.size())).I32(type).Bytes(bytes);
  return out.Take();
}

std::vector<uint8_t> WrapObject(int32_t inner_type, std::span<const uint8_t> inner) {
  ByteWriter out;
  // Inner length at offset 16, inner type at 20, zeros up to 64, then the inner bytes.
  out.PadTo(16).U32(static_cast<uint32_t>(inner.size())).I32(inner_type).PadTo(64).Bytes(inner);
  return out.Take();
}

std::vector<uint8_t> ObjectGroup(int32_t container_type, std::span<const uint8_t> nested) {
  ByteWriter out;
  // Container type at 16 and nested length at 20, the reverse of WrapObject's order, then zeros up
  // to 32.
  out.PadTo(16).I32(container_type).U32(static_cast<uint32_t>(nested.size())).PadTo(32).Bytes(nested);
  return out.Take();
}

}  // namespace codec::testing
