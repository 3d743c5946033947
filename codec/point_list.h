// The compressed point list (tracks, lines, areas, shapes, route
// steps).
//
// Layout, in order: the coordinates in fixed form (precision <= 5, 1e-5
// degree steps, delta groups of 2, 3, 4 or 8 bytes) or precise form
// (precision > 5, scale 10^min(P, 15), delta groups of 1 to 16 bytes); an
// optional time block; an optional altitude block with an optional extra-byte
// run; up to three tagged blocks of per-point extras.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace codec {

inline constexpr int kMaxListPoints = 65535;
// A time block starts with a first time at or above this value; a smaller
// value means the list carries no times.
inline constexpr uint32_t kTimeBlockThreshold = 0x10000000;
// Tags of the three per-point extra blocks (8, 4 and 8 bytes per point).
inline constexpr uint32_t kExtra1Tag = 0x1112233;
inline constexpr uint32_t kExtra2Tag = 0x1223344;
inline constexpr uint32_t kExtra3Tag = 0x1334455;
// Bits of the altitude block's first value: bit 24 clear = deltas follow;
// bit 25 = an extra-byte run follows.
inline constexpr uint32_t kAltitudeNoDeltas = 1u << 24;
inline constexpr uint32_t kAltitudeExtraRun = 1u << 25;

struct TrackPoint {
  double latitude = 0;    // degrees
  double longitude = 0;   // degrees
  uint32_t time = 0;      // seconds since 1970, 0 when the list has none
  uint32_t altitude = 0;  // the altitude word: deltas in bits 0-15, extra bytes in 16-23
};

struct PointList {
  std::vector<TrackPoint> points;
  // The tagged per-point extras, each empty or holding one value per point.
  // Kept, not interpreted.
  std::vector<uint64_t> extra1;
  std::vector<uint32_t> extra2;
  std::vector<uint64_t> extra3;
};

// Decodes a point list that fills `bytes` to the end, in the coordinate form
// chosen by `precision`. False when the count is 0 or above 65535, the header
// is short, or a coordinate group runs past the end; the blocks after the
// coordinates are optional and stop quietly at the end of the bytes.
bool DecodePointList(std::span<const uint8_t> bytes, int precision, PointList* out);

// The scale of the precise form for a precision above 5: 10^min(P, 15).
double PreciseScale(int precision);

}  // namespace codec
