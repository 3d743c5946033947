// The drawn objects: mark (7), line (9), area (10), route (11), shape (13).
#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <string_view>

#include "codec/byte_reader.h"
#include "codec/record_decoders.h"

namespace codec::detail {
namespace {

// The longest length a four-byte-length string may declare in these formats; a longer one makes
// the record malformed.
constexpr size_t kMaxLong4 = 30000;
// Precision given to DecodePointList for line, area and route-step points.
constexpr int kFixedForm = 0;  // precision that selects the fixed coordinate form

// ---- Mark, legacy text form -------------------------------------------------

constexpr size_t kMarkMinLength = 10;
constexpr size_t kMarkPackedMinLength = 50;
// Only records up to this length are tried as the "101" text form; longer ones go to the packed
// reader even when they begin with "101".
constexpr size_t kMarkTextFormMax = 1000;
constexpr size_t kMarkBlock = 31;  // six 4-byte values and seven bytes after the header
constexpr uint16_t kMarkNewestReadable = 105;

// Scanners with the behaviour of sscanf's %d, %lf and a literal: leading
// white space is skipped, a field that does not parse ends the scan.
void SkipSpace(std::string_view& s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
}

bool ScanInt(std::string_view& s, int32_t* out) {
  SkipSpace(s);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t digits = i;
  int64_t value = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Digits past the int64 limit are still consumed but no longer added, and the result is
    // clamped to int32: "99999999999" yields 2147483647.
    if (value < INT64_MAX / 10) value = value * 10 + (s[i] - '0');
    ++i;
  }
  // With no digit after the optional sign the scan fails, and s has lost only its leading white
  // space.
  if (i == digits) return false;
  value = negative ? -value : value;
  *out = static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
  s.remove_prefix(i);
  return true;
}

bool ScanDouble(std::string_view& s, double* out) {
  SkipSpace(s);
  // from_chars refuses a leading '+', so it is dropped first: "+1.5" scans as 1.5.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc()) return false;
  *out = value;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

bool ScanLiteral(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

void ScanTextFormNumbers(std::string_view s, MarkRecord* mark) {
  // Fields fill in order and the scan stops at the first one that fails, leaving the rest
  // unchanged: "101,1.5,x" sets text_version 101 and only the first number.
  if (!ScanInt(s, &mark->text_version)) return;
  for (double& number : mark->text_numbers)
    if (!ScanLiteral(s, ',') || !ScanDouble(s, &number)) return;
  for (int32_t& integer : mark->text_integers)
    if (!ScanLiteral(s, ',') || !ScanInt(s, &integer)) return;
}

// "101,lat,lon,a,b,c,d,name,(second)[third]": the texts follow the seventh
// comma. It always decodes; missing parts stay empty.
void DecodeMarkText(Record record, MarkRecord* mark) {
  mark->text_form = true;
  // CString stops at the first zero byte, so nothing after one is seen.
  const std::string text = CString(record.data(), record.size());
  const std::string_view s = text;
  ScanTextFormNumbers(s, mark);
  size_t pos = 0;
  for (int comma = 0; comma < 7; ++comma) {
    pos = s.find(',', pos);
    if (pos == std::string_view::npos) return;
    ++pos;
  }
  std::string_view rest = s.substr(pos);
  size_t end = rest.find(",(");
  // The name runs to ",(" and is cut to 99 characters; without ",(" the whole remainder becomes
  // the name, cut likewise, and second and third stay empty.
  mark->name = std::string(rest.substr(0, std::min<size_t>(end, 99)));
  if (end == std::string_view::npos) return;
  rest.remove_prefix(end + 2);
  end = rest.find(")[");
  // The second text runs to ")[" and is cut to 63 characters.
  mark->second = std::string(rest.substr(0, std::min<size_t>(end, 63)));
  if (end == std::string_view::npos) return;
  rest.remove_prefix(end + 2);
  // Only one closing ']' is removed; third keeps any other brackets or commas.
  if (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
  mark->third = std::string(rest);
}

// Offset where the 31-byte block starts in a packed mark; any version outside 101 to 104 gets 300.
size_t MarkHeaderLength(uint16_t version) {
  switch (version) {
    case 101:
    case 102:
      return 24;
    case 103:
      return 200;
    case 104:
      return 64;
    default:
      return 300;  // 105 and above
  }
}

// ---- Shared parts -----------------------------------------------------------

// S(100), S(255), then the third string: L1 for version 101, L4 after.
bool ReadThreeStrings(ByteReader& in, bool v101, std::string* name, std::string* second, std::string* third) {
  return in.ShortString(100, name) && in.ShortString(255, second) &&
         (v101 ? in.LongString1(third) : in.LongString4(kMaxLong4, third));
}

bool PointCountIs(const PointList& list, size_t count) {
  return list.points.size() == count;
}

// Route step: {n, value, t, t text bytes, n names of (length, bytes), fixed-form points}.
bool DecodeRouteStep(Record step, RouteStep* out) {
  ByteReader in(step);
  uint8_t name_count, text_length;
  const uint8_t* text;
  // A text or name length with the high bit set is refused, so each is at most 127 bytes.
  if (!in.U8(&name_count) || !in.U16(&out->value) || !in.U8(&text_length) || (text_length & 0x80) ||
      !in.Bytes(text_length, &text))
    return false;
  out->text = CString(text, text_length);
  for (int i = 0; i < name_count; ++i) {
    uint8_t length;
    const uint8_t* name;
    if (!in.U8(&length) || (length & 0x80) || !in.Bytes(length, &name)) return false;
    out->names.push_back(CString(name, length));
  }
  // The points take every byte left in the step, so they end where the step's declared length
  // ends.
  return DecodePointList(in.Rest(), kFixedForm, &out->points);
}

}  // namespace

int DecodeMark(Record record, DecodedObject* out) {
  // The ten-byte minimum also makes the three bytes tested for "101" readable.
  if (record.size() < kMarkMinLength) return kDecodeMalformed;
  MarkRecord mark;
  if (record.size() <= kMarkTextFormMax && record[0] == '1' && record[1] == '0' && record[2] == '1') {
    DecodeMarkText(record, &mark);
    out->value = std::move(mark);
    return kDecodeOk;
  }
  int rc = ReadVersionedHeader(record, kMarkPackedMinLength, kMarkNewestReadable, &mark.header);
  if (rc != kDecodeOk) return rc;
  const uint16_t version = mark.header.version;
  ByteReader in(record);
  // Packed layout after the version's header: the 31-byte block, name S(100), second S(64), third
  // L4; any failing read makes the record malformed.
  if (!in.Seek(MarkHeaderLength(version)) || !in.Skip(kMarkBlock) || !in.ShortString(100, &mark.name) ||
      !in.ShortString(64, &mark.second) || !in.LongString4(kMaxLong4, &mark.third))
    return kDecodeMalformed;
  // Versions 103 and 105 onward add a fourth S(100) string; 101, 102 and 104 end after the third.
  if (version > 102 && version != 104 && !in.ShortString(100, &mark.fourth)) return kDecodeMalformed;
  out->value = std::move(mark);
  return kDecodeOk;
}

int DecodeLine(Record record, DecodedObject* out) {
  LineRecord line;
  int rc = ReadVersionedHeader(record, 20, 102, &line.header);
  if (rc != kDecodeOk) return rc;
  const bool v101 = line.header.version == 101;
  const size_t header = v101 ? 20 : 31;
  ByteReader in(record);
  if (!in.Seek(header)) return kDecodeMalformed;
  // The node count is the last header byte, record[19] or record[30]; the successful Seek proves
  // it lies inside the record.
  const size_t nodes = record[header - 1];
  const uint8_t* node_bytes;
  if (!ReadThreeStrings(in, v101, &line.name, &line.second, &line.third) || !in.Bytes(nodes, &node_bytes))
    return kDecodeMalformed;
  line.nodes.assign(node_bytes, node_bytes + nodes);
  // The point list must hold exactly one point per node byte.
  if (!DecodePointList(in.Rest(), kFixedForm, &line.points) || !PointCountIs(line.points, nodes))
    return kDecodeMalformed;
  out->value = std::move(line);
  return kDecodeOk;
}

int DecodeArea(Record record, DecodedObject* out) {
  constexpr size_t kMinPoints = 2, kMaxPoints = 8192;
  AreaRecord area;
  int rc = ReadVersionedHeader(record, 8, 102, &area.header);
  if (rc != kDecodeOk) return rc;
  const bool v101 = area.header.version == 101;
  ByteReader in(record);
  // Strings start at byte 6 in version 101 and at byte 38 after it.
  if (!in.Seek(v101 ? 6 : 38) || !ReadThreeStrings(in, v101, &area.name, &area.second, &area.third) ||
      !DecodePointList(in.Rest(), kFixedForm, &area.points))
    return kDecodeMalformed;
  size_t n = area.points.points.size();
  if (n < kMinPoints || n > kMaxPoints) return kDecodeMalformed;
  out->value = std::move(area);
  return kDecodeOk;
}

int DecodeRoute(Record record, DecodedObject* out) {
  RouteRecord route;
  int rc = ReadVersionedHeader(record, 8, 102, &route.header);
  if (rc != kDecodeOk) return rc;
  const bool v101 = route.header.version == 101;
  ByteReader in(record);
  // The successful Seek to 34 or 61 also proves that the count bytes at 2 and 4, or at 28 and 29,
  // lie inside the record.
  if (!in.Seek(v101 ? 34 : 61)) return kDecodeMalformed;
  int steps;
  if (v101) {
    // Seven-bit halves in signed bytes: byte 4 low, byte 2 high when positive.
    auto high = static_cast<int8_t>(record[2]);
    // Example: byte 4 = 5 and byte 2 = 1 give 5 + 128 = 133 steps; a byte 2 of zero or below adds
    // nothing.
    steps = static_cast<int8_t>(record[4]) + (high > 0 ? 128 * high : 0);
  } else {
    steps = static_cast<int16_t>(LoadU16(record.data() + 28));
  }
  if (steps < 1) return kDecodeMalformed;
  auto& s = route.strings;
  // Version 101 orders the strings S(128), S(100), L1, S(255); later versions use S(128), S(100),
  // S(255), L4.
  bool strings_ok = v101 ? in.ShortString(128, &s[0]) && in.ShortString(100, &s[1]) &&
                               in.LongString1(&s[2]) && in.ShortString(255, &s[3])
                         : in.ShortString(128, &s[0]) && in.ShortString(100, &s[1]) &&
                               in.ShortString(255, &s[2]) && in.LongString4(kMaxLong4, &s[3]);
  if (!strings_ok) return kDecodeMalformed;
  for (int i = 0; i < steps; ++i) {
    int32_t length;
    const uint8_t* bytes;
    if (!in.I32(&length) || length < 0 || !in.Bytes(static_cast<size_t>(length), &bytes))
      return kDecodeMalformed;
    RouteStep step;
    if (!DecodeRouteStep(Record(bytes, static_cast<size_t>(length)), &step)) return kDecodeMalformed;
    route.steps.push_back(std::move(step));
  }
  out->value = std::move(route);
  return kDecodeOk;
}

int DecodeShape(Record record, DecodedObject* out) {
  ShapeRecord shape;
  int rc = ReadVersionedHeader(record, 20, 103, &shape.header);
  if (rc != kDecodeOk) return rc;
  const uint16_t version = shape.header.version;
  const bool v101 = version == 101;
  // Strings start at 100 for version 103, at 41 for 102 and at 18 for 101.
  size_t header = 100;
  int64_t count;
  if (v101) {
    header = 18;
    // Version 101 has a one-byte count at byte 17 and no precision byte, so shape.precision keeps
    // its initial value.
    count = record[17];
  } else {
    if (version == 102) header = 41;
    shape.precision = record[4];
    count = LoadI32(record.data() + 16);
  }
  ByteReader in(record);
  // The decoded points must match the header's count exactly; a negative count never matches.
  if (!in.Seek(header) || !ReadThreeStrings(in, v101, &shape.name, &shape.second, &shape.third) ||
      !DecodePointList(in.Rest(), shape.precision, &shape.points) ||
      static_cast<int64_t>(shape.points.points.size()) != count)
    return kDecodeMalformed;
  out->value = std::move(shape);
  return kDecodeOk;
}

}  // namespace codec::detail
