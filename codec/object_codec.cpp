// DecodeObject, the type dispatch, the simple records and EncodeFolder.
#include "codec/object_codec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/byte_reader.h"
#include "codec/record_decoders.h"

namespace codec {
namespace detail {
namespace {

// Types 6, 12, 22, 23, 29: the record is the value, followed by `zeros`
// terminating zero bytes.
int DecodeRaw(Record record, size_t zeros, DecodedObject* out) {
  RawRecord raw;
  // Reserving the final size lets assign and then resize fill the buffer without a second
  // allocation.
  raw.bytes.reserve(record.size() + zeros);
  raw.bytes.assign(record.begin(), record.end());
  // Appends the terminators. A 5-byte wide-text record (two zeros) becomes 7 bytes, the last two
  // zero.
  raw.bytes.resize(record.size() + zeros, 0);
  out->value = std::move(raw);
  return kDecodeOk;
}

}  // namespace

int ReadVersionedHeader(Record record, size_t min_length, uint16_t newest_readable, VersionedHeader* out) {
  // Both limits apply. The 4-byte floor covers the two version fields read next.
  if (record.size() < min_length || record.size() < 4) return kDecodeMalformed;
  out->version = LoadU16(record.data());
  out->lowest_version = LoadU16(record.data() + 2);
  // This check comes before the format-version check, so a record whose lowest reader version is
  // too high reports kDecodeTooNew even when its version field is also out of range.
  if (out->lowest_version > newest_readable) return kDecodeTooNew;
  if (out->version < kFirstFormatVersion) return kDecodeMalformed;
  return kDecodeOk;
}

int DecodeRecord(int32_t type, Record record, int depth, DecodedObject* out) {
  // The wrapping decoders (map object, wrapped object, object group) pass depth back in, so this
  // check bounds recursion. The length check also covers nested records that never pass through
  // DecodeObject.
  if (depth > kMaxRecordNesting || record.size() > kMaxRecordLength) return kDecodeMalformed;
  int rc;
  switch (type) {
    case kTypeText:
      out->value = TextRecord{std::string(reinterpret_cast<const char*>(record.data()), record.size())};
      rc = kDecodeOk;
      break;
    case kTypeWideText:
      rc = DecodeRaw(record, 2, out);
      break;
    case kTypeRawData22:
    case kTypeRawData23:
    case kTypeRawData29:
      rc = DecodeRaw(record, 1, out);
      break;
    case kTypeEmpty:
      out->value = EmptyRecord{};
      rc = kDecodeOk;
      break;
    case kTypeLabel:
      rc = DecodeLabel(record, out);
      break;
    case kTypeMark:
      rc = DecodeMark(record, out);
      break;
    case kTypeTrack:
      rc = DecodeTrack(record, out);
      break;
    case kTypeLine:
      rc = DecodeLine(record, out);
      break;
    case kTypeArea:
      rc = DecodeArea(record, out);
      break;
    case kTypeRoute:
      rc = DecodeRoute(record, out);
      break;
    case kTypeShape:
      rc = DecodeShape(record, out);
      break;
    case kTypeMapObject:
      rc = DecodeMapObject(record, depth, out);
      break;
    case kTypeMarkAttachment:
      rc = DecodeMarkAttachment(record, out);
      break;
    case kTypeFolder:
      rc = DecodeFolder(record, out);
      break;
    case kTypeObject:
      rc = DecodeWrappedObject(record, depth, out);
      break;
    case kTypeObjectGroup:
      rc = DecodeObjectGroup(record, depth, out);
      break;
    case kTypeTrackExtension:
      rc = DecodeTrackExtension(record, out);
      break;
    case kTypeTransverseMercator:
      rc = DecodeTransverseMercator(record, out);
      break;
    case kTypeRelevancePoint:
      rc = DecodeRelevancePoint(record, out);
      break;
    case kTypeCustomMap:
      rc = DecodeCustomMap(record, out);
      break;
    default:
      rc = kDecodeMalformed;
      break;
  }
  // The type is written only on success. DecodeObject clears *out on any failure.
  if (rc == kDecodeOk) out->type = type;
  return rc;
}

}  // namespace detail

int DecodeObject(const PayloadContainer& container, int index, DecodedObject* out) {
  *out = DecodedObject{};
  if (container.IsEmpty()) return kDecodeMalformed;
  int32_t type = container.Type();
  std::span<const uint8_t> record = container.Bytes();
  if (container.IsList()) {
    Chunk chunk;
    // In list form, index picks the chunk, and the chunk's own type replaces the container type
    // 100.
    if (!FindChunk(record, index, &chunk)) return kDecodeMalformed;
    type = chunk.type;
    record = chunk.record;
  } else if (index != 0) {
    return kDecodeMalformed;
  }
  if (record.size() > kMaxRecordLength) return kDecodeMalformed;
  int rc;
  try {
    rc = detail::DecodeRecord(type, record, 0, out);
  } catch (const std::bad_alloc&) {
    rc = kDecodeMalformed;
  }
  if (rc != detail::kDecodeOk) {
    *out = DecodedObject{};
    return rc;
  }
  // A 2000-byte record returns 2000. A zero-length chunk returns 1 so that success always stays
  // positive. Lengths fit in int because of the kMaxRecordLength check.
  return static_cast<int>(std::max<size_t>(record.size(), 1));
}

bool EncodeFolder(PayloadContainer& container, const FolderRecord& folder) {
  constexpr size_t kHeader = 100;
  if (folder.child_count < folder.child_count_min) return false;
  // Strings are written as C strings: up to their first zero byte.
  std::string name(folder.name.c_str()), second(folder.second.c_str());
  // Each string is written with a one-byte length, so 255 is the most a length byte can hold.
  if (name.size() > 99 || second.size() > 255) return false;
  try {
    // The buffer starts zero-filled, so the versions and any unset header bytes are written as
    // zero. For example, name "abc" with an empty second string gives 100 + 1 + 3 + 1 + 0 = 105
    // bytes.
    std::vector<uint8_t> record(kHeader + 1 + name.size() + 1 + second.size(), 0);
    auto put32 = [&](size_t at, uint32_t v) {
      // Little-endian, low byte first.
      for (int b = 0; b < 4; ++b) record[at + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    put32(16, static_cast<uint32_t>(folder.child_count));
    std::copy(folder.attributes12.begin(), folder.attributes12.end(), record.begin() + 20);
    std::copy(folder.attributes16.begin(), folder.attributes16.end(), record.begin() + 32);
    put32(48, folder.attribute_a);
    put32(52, folder.attribute_b);
    put32(56, folder.attribute_c);
    size_t at = kHeader;
    // Each string is a length byte followed by its bytes, with no zero terminator.
    record[at++] = static_cast<uint8_t>(name.size());
    std::memcpy(record.data() + at, name.data(), name.size());
    at += name.size();
    record[at++] = static_cast<uint8_t>(second.size());
    std::memcpy(record.data() + at, second.data(), second.size());
    // AppendChunk always tags the chunk as type 30, which matches this record.
    return AppendChunk(container, record);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace codec
