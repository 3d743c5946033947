// Records with a typed header (types 34 to 37): {int32 type, int32 version,
// 8 more bytes}, then fields at fixed offsets and counted texts.
#include <algorithm>

#include "codec/byte_reader.h"
#include "codec/record_decoders.h"

namespace codec::detail {
namespace {

constexpr size_t kItemSize = 52;  // six 4-byte values, five bytes, 19 reserved, name length
constexpr size_t kItemNameCapacity = 64;

// Checks the minimum length and that the header names this type, and returns
// the version when it lies in [oldest, newest]; a newer one is too new.
int ReadTypedHeader(Record record, size_t min_length, int32_t type, int32_t oldest, int32_t newest,
                    int32_t* version) {
  if (record.size() < min_length || record.size() < 8) return kDecodeMalformed;
  if (LoadI32(record.data()) != type) return kDecodeMalformed;
  *version = LoadI32(record.data() + 4);
  if (*version > newest) return kDecodeTooNew;
  if (*version < oldest) return kDecodeMalformed;
  return kDecodeOk;
}

// A 4-byte count K, then K items of 52 bytes plus their name bytes.
bool ReadItemList(ByteReader& in, std::vector<AttributeItem>* items) {
  int32_t count;
  if (!in.I32(&count) || count < 0) return false;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* item;
    if (!in.Bytes(kItemSize, &item)) return false;
    AttributeItem decoded;
    for (size_t v = 0; v < decoded.values.size(); ++v) decoded.values[v] = LoadI32(item + 4 * v);
    std::copy(item + 24, item + 29, decoded.bytes.begin());
    const int32_t name_length = LoadI32(item + 48);
    const uint8_t* name;
    if (name_length < 0 || !in.Bytes(static_cast<size_t>(name_length), &name)) return false;
    decoded.name = CString(name, std::min<size_t>(static_cast<size_t>(name_length), kItemNameCapacity - 1));
    items->push_back(std::move(decoded));
  }
  return true;
}

}  // namespace

int DecodeTrackExtension(Record record, DecodedObject* out) {
  constexpr size_t kItemLists = 102, kSkipAfterLists = 80, kTextCapacity = 60;
  TrackExtensionRecord extension;
  int rc = ReadTypedHeader(record, 32, kTypeTrackExtension, 102, 103, &extension.version);
  if (rc != kDecodeOk) return rc;
  const bool v102 = extension.version == 102;
  ByteReader in(record);
  if (!in.Seek(kItemLists)) return kDecodeMalformed;
  extension.lists.resize(v102 ? 2 : 5);
  for (auto& list : extension.lists)
    if (!ReadItemList(in, &list)) return kDecodeMalformed;
  if (!in.Skip(kSkipAfterLists)) return kDecodeMalformed;
  extension.texts.resize(v102 ? 6 : 9);
  for (auto& text : extension.texts)
    if (!in.CountedText(kTextCapacity, &text)) return kDecodeMalformed;
  out->value = std::move(extension);
  return kDecodeOk;
}

int DecodeTransverseMercator(Record record, DecodedObject* out) {
  TransverseMercatorRecord coordinate;
  int rc = ReadTypedHeader(record, 16, kTypeTransverseMercator, 101, 102, &coordinate.version);
  if (rc != kDecodeOk) return rc;
  ByteReader in(record);
  if (!in.Seek(coordinate.version == 101 ? 172 : 281) || !in.CountedText(64, &coordinate.text))
    return kDecodeMalformed;
  out->value = std::move(coordinate);
  return kDecodeOk;
}

int DecodeRelevancePoint(Record record, DecodedObject* out) {
  RelevancePointRecord point;
  int32_t version;
  int rc = ReadTypedHeader(record, 17, kTypeRelevancePoint, 101, 101, &version);
  if (rc != kDecodeOk) return rc;
  ByteReader in(record);
  if (!in.Seek(129) || !in.CountedText(81, &point.text)) return kDecodeMalformed;
  out->value = std::move(point);
  return kDecodeOk;
}

int DecodeCustomMap(Record record, DecodedObject* out) {
  CustomMapRecord map;
  int32_t version;
  int rc = ReadTypedHeader(record, 20, kTypeCustomMap, 101, 101, &version);
  if (rc != kDecodeOk) return rc;
  ByteReader in(record);
  if (!in.Seek(120) || !in.CountedText(64, &map.texts[0]) || !in.CountedText(64, &map.texts[1]) ||
      !in.CountedText(256, &map.texts[2]))
    return kDecodeMalformed;
  out->value = std::move(map);
  return kDecodeOk;
}

}  // namespace codec::detail
