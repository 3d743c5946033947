#include "codec/point_list.h"

#include "codec/byte_reader.h"

namespace codec {
namespace {

constexpr int kFixedFormMaxPrecision = 5;
constexpr double kFixedScale = 100000.0;
constexpr size_t kFixedHeader = 12;    // count, first latitude, first longitude
constexpr size_t kPreciseHeader = 24;  // count, reserved, first latitude, first longitude

// Reads the count at the start of a coordinate block; the count must be in
// range and the bytes must be able to hold one group per further point, so
// that the points are never allocated beyond what the record can carry.
bool ReadCount(std::span<const uint8_t> bytes, size_t header, size_t min_group, size_t* count) {
  if (bytes.size() < header) return false;
  int32_t n = LoadI32(bytes.data());
  if (n < 1 || n > kMaxListPoints) return false;
  if (static_cast<size_t>(n - 1) > (bytes.size() - header) / min_group) return false;
  *count = static_cast<size_t>(n);
  return true;
}

// Fixed form. Values are 32-bit like their fields and wrap as such.
bool DecodeFixed(std::span<const uint8_t> bytes, std::vector<TrackPoint>* points, size_t* end) {
  static constexpr size_t kGroupLength[4] = {2, 3, 4, 8};
  size_t n;
  if (!ReadCount(bytes, kFixedHeader, 2, &n)) return false;
  const uint8_t* p = bytes.data();
  uint32_t lat = LoadU32(p + 4);
  uint32_t lon = LoadU32(p + 8);
  points->resize(n);
  (*points)[0].latitude = static_cast<int32_t>(lat) / kFixedScale;
  (*points)[0].longitude = static_cast<int32_t>(lon) / kFixedScale;
  size_t pos = kFixedHeader;
  for (size_t i = 1; i < n; ++i) {
    if (pos >= bytes.size()) return false;
    const uint8_t* g = p + pos;
    uint8_t c = g[0];
    size_t length = kGroupLength[(c >> 4) & 3];
    if (length > bytes.size() - pos) return false;
    uint32_t high = c & 0x0F;
    uint32_t dlat, dlon;
    switch ((c >> 4) & 3) {
      case 0:
        dlat = high << 2 | g[1] >> 6;
        dlon = g[1] & 0x3Fu;
        break;
      case 1:
        dlat = high << 6 | g[1] >> 2;
        dlon = (g[1] & 0x03u) << 8 | g[2];
        break;
      case 2:
        dlat = high << 10 | uint32_t{g[1]} << 2 | g[2] >> 6;
        dlon = (g[2] & 0x3Fu) << 8 | g[3];
        break;
      default:
        dlat = high << 26 | uint32_t{g[1]} << 18 | uint32_t{g[2]} << 10 | uint32_t{g[3]} << 2 | g[4] >> 6;
        dlon = (g[4] & 0x3Fu) << 24 | uint32_t{g[5]} << 16 | uint32_t{g[6]} << 8 | g[7];
        break;
    }
    lat = (c & 0x80) ? lat - dlat : lat + dlat;
    lon = (c & 0x40) ? lon - dlon : lon + dlon;
    (*points)[i].latitude = static_cast<int32_t>(lat) / kFixedScale;
    (*points)[i].longitude = static_cast<int32_t>(lon) / kFixedScale;
    pos += length;
  }
  *end = pos;
  return true;
}

// Precise form. A group of n + 1 bytes read big-endian, less its top 6 bits
// (two signs and n), holds the latitude delta in its upper 4n + 1 bits and the
// longitude delta in the lower 4n + 1 bits. Values are 64-bit and wrap.
bool DecodePrecise(std::span<const uint8_t> bytes, int precision, std::vector<TrackPoint>* points,
                   size_t* end) {
  size_t n;
  if (!ReadCount(bytes, kPreciseHeader, 1, &n)) return false;
  const double scale = PreciseScale(precision);
  const uint8_t* p = bytes.data();
  uint64_t lat = LoadU64(p + 8);
  uint64_t lon = LoadU64(p + 16);
  points->resize(n);
  (*points)[0].latitude = static_cast<double>(static_cast<int64_t>(lat)) / scale;
  (*points)[0].longitude = static_cast<double>(static_cast<int64_t>(lon)) / scale;
  size_t pos = kPreciseHeader;
  for (size_t i = 1; i < n; ++i) {
    if (pos >= bytes.size()) return false;
    uint8_t c = p[pos];
    unsigned extra = (c >> 2) & 0x0F;
    size_t length = extra + 1;
    if (length > bytes.size() - pos) return false;
    unsigned __int128 group = 0;
    for (size_t b = 0; b < length; ++b) group = group << 8 | p[pos + b];
    const unsigned half = 4 * extra + 1;  // bits per delta, at most 61
    const uint64_t mask = (uint64_t{1} << half) - 1;
    uint64_t dlon = static_cast<uint64_t>(group) & mask;
    uint64_t dlat = static_cast<uint64_t>(group >> half) & mask;
    lat = (c & 0x80) ? lat - dlat : lat + dlat;
    lon = (c & 0x40) ? lon - dlon : lon + dlon;
    (*points)[i].latitude = static_cast<double>(static_cast<int64_t>(lat)) / scale;
    (*points)[i].longitude = static_cast<double>(static_cast<int64_t>(lon)) / scale;
    pos += length;
  }
  *end = pos;
  return true;
}

// Length of a time or altitude delta group by its first byte's top two bits.
size_t DeltaLength(uint8_t first) {
  static constexpr size_t kLength[4] = {1, 1, 2, 4};
  return kLength[first >> 6];
}

// Unsigned time delta: 00 = 0, else the low 6 bits and the following bytes.
uint32_t TimeDelta(const uint8_t* g) {
  switch (g[0] >> 6) {
    case 0:
      return 0;
    case 1:
      return g[0] & 0x3Fu;
    case 2:
      return (g[0] & 0x3Fu) << 8 | g[1];
    default:
      return (g[0] & 0x3Fu) << 24 | uint32_t{g[1]} << 16 | uint32_t{g[2]} << 8 | g[3];
  }
}

// Signed altitude delta: bit 5 is the sign, the magnitude the low 5 bits and
// the following bytes; 00xxxxxx is 0.
int64_t AltitudeDelta(const uint8_t* g) {
  int64_t magnitude;
  switch (g[0] >> 6) {
    case 0:
      return 0;
    case 1:
      magnitude = g[0] & 0x1F;
      break;
    case 2:
      magnitude = (g[0] & 0x1F) << 8 | g[1];
      break;
    default:
      magnitude = int64_t{g[0] & 0x1F} << 24 | g[1] << 16 | g[2] << 8 | g[3];
      break;
  }
  return (g[0] & 0x20) ? -magnitude : magnitude;
}

void DecodeTimes(ByteReader& in, std::vector<TrackPoint>& points) {
  if (in.Remaining() < 4 || LoadU32(in.Cursor()) < kTimeBlockThreshold) return;
  uint32_t time;
  in.U32(&time);
  points[0].time = time;
  for (size_t i = 1; i < points.size(); ++i) {
    const uint8_t* g;
    if (in.Remaining() == 0 || !in.Bytes(DeltaLength(in.Cursor()[0]), &g)) return;
    time += TimeDelta(g);
    points[i].time = time;
  }
}

void DecodeExtraRun(ByteReader& in, std::vector<TrackPoint>& points) {
  for (size_t i = 1; i < points.size(); ++i) {
    uint8_t extra;
    if (!in.U8(&extra)) return;
    points[i].altitude |= uint32_t{extra} << 16;
  }
}

void DecodeAltitudes(ByteReader& in, std::vector<TrackPoint>& points) {
  if (in.Remaining() < 4) return;
  const uint32_t a = LoadU32(in.Cursor());
  points[0].altitude = a & 0xFFFFFF;
  if (a & kAltitudeNoDeltas) {
    if (!(a & kAltitudeExtraRun)) {
      // No altitude block here: the value belongs to what follows.
      points[0].altitude = 0;
      return;
    }
    in.Skip(4);
    DecodeExtraRun(in, points);
    return;
  }
  in.Skip(4);
  bool deltas_complete = true;
  for (size_t i = 1; i < points.size(); ++i) {
    const uint8_t* g;
    if (in.Remaining() == 0 || !in.Bytes(DeltaLength(in.Cursor()[0]), &g)) {
      deltas_complete = false;
      break;
    }
    int64_t word = int64_t{points[i - 1].altitude & 0xFFFF} + AltitudeDelta(g);
    points[i].altitude = static_cast<uint32_t>(word);
  }
  if (deltas_complete && (a & kAltitudeExtraRun) && in.Skip(4)) DecodeExtraRun(in, points);
}

template <class T>
void DecodeTagged(ByteReader& in, uint32_t tag, size_t count, std::vector<T>* out) {
  if (in.Remaining() < 4 || (in.Remaining() - 4) / sizeof(T) < count || LoadU32(in.Cursor()) != tag) return;
  in.Skip(4);
  const uint8_t* values = in.Cursor();
  in.Skip(count * sizeof(T));
  out->resize(count);
  for (size_t i = 0; i < count; ++i) {
    if constexpr (sizeof(T) == 8)
      (*out)[i] = LoadU64(values + 8 * i);
    else
      (*out)[i] = LoadU32(values + 4 * i);
  }
}

}  // namespace

double PreciseScale(int precision) {
  double scale = 1;
  for (int i = 0; i < precision && i < 15; ++i) scale *= 10;
  return scale;
}

bool DecodePointList(std::span<const uint8_t> bytes, int precision, PointList* out) {
  *out = PointList{};
  size_t end;
  bool ok = precision <= kFixedFormMaxPrecision ? DecodeFixed(bytes, &out->points, &end)
                                                : DecodePrecise(bytes, precision, &out->points, &end);
  if (!ok) {
    out->points.clear();
    return false;
  }
  ByteReader in(bytes);
  in.Seek(end);
  DecodeTimes(in, out->points);
  DecodeAltitudes(in, out->points);
  size_t n = out->points.size();
  DecodeTagged(in, kExtra1Tag, n, &out->extra1);
  DecodeTagged(in, kExtra2Tag, n, &out->extra2);
  DecodeTagged(in, kExtra3Tag, n, &out->extra3);
  return true;
}

}  // namespace codec
