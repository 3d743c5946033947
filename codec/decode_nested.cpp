// Records that hold other records: map object (20), object (31), object group
// (32); and the mark attachment (28), a header with a data block.
#include "codec/byte_reader.h"
#include "codec/record_decoders.h"

namespace codec::detail {
namespace {

constexpr size_t kMaxLong4 = 30000;
constexpr size_t kAttachmentHeader = 100;
constexpr size_t kObjectHeader = 64;
constexpr size_t kGroupHeader = 32;

// Calls visit(type, record) for each object of a nested container of
// `container_type` over `bytes`: one record in single form, whole chunks
// without gaps in list form. No bytes means no objects. False when the
// framing is broken or visit returns false.
template <class Visit>
bool ForEachNestedObject(int32_t container_type, Record bytes, Visit visit) {
  if (bytes.empty()) return true;
  if (container_type != kListContainerType) return visit(container_type, bytes);
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < kChunkHeaderSize) return false;
    int32_t length = LoadI32(bytes.data() + pos);
    int32_t type = LoadI32(bytes.data() + pos + 4);
    pos += kChunkHeaderSize;
    if (length < 0 || static_cast<size_t>(length) > bytes.size() - pos) return false;
    if (!visit(type, bytes.subspan(pos, static_cast<size_t>(length)))) return false;
    pos += static_cast<size_t>(length);
  }
  return true;
}

bool IsMapObjectMember(int32_t type) {
  return (type >= kTypeMark && type <= kTypeRoute) || type == kTypeShape;
}

// Follows the flattened folder tree of an object group: which level the next
// object sits on and when the tree is complete.
class FolderTreeWalk {
 public:
  // Records one object; false when it cannot be part of the tree. `children`
  // is the wrapped folder's child count, or -1 when the object wraps no folder.
  bool Add(int64_t children, uint16_t* level) {
    if (complete_) return false;                  // a second object at the top level
    if (!started_ && children < 0) return false;  // the top object must wrap a folder
    if (pending_.size() > static_cast<size_t>(kMaxFolderTreeDepth)) return false;
    started_ = true;
    *level = static_cast<uint16_t>(pending_.size());
    if (!pending_.empty()) --pending_.back();
    if (children > 0) pending_.push_back(children);
    while (!pending_.empty() && pending_.back() == 0) pending_.pop_back();
    complete_ = pending_.empty();
    return true;
  }
  bool Complete() const { return complete_; }

 private:
  std::vector<int64_t> pending_;  // members still expected by each open folder
  bool started_ = false;
  bool complete_ = false;
};

}  // namespace

int DecodeMapObject(Record record, int depth, DecodedObject* out) {
  MapObjectRecord map;
  int rc = ReadVersionedHeader(record, 8, 102, &map.header);
  if (rc != kDecodeOk) return rc;
  const bool v101 = map.header.version == 101;
  ByteReader in(record);
  if (!in.Seek(v101 ? 8 : 31)) return kDecodeMalformed;
  map.container_type = record[v101 ? 4 : 28];
  auto& s = map.strings;
  bool strings_ok =
      v101 ? in.ShortString(100, &s[0]) && in.LongString1(&s[1]) && in.ShortString(255, &s[2])
           : in.ShortString(100, &s[0]) && in.ShortString(255, &s[1]) && in.LongString4(kMaxLong4, &s[2]);
  if (!strings_ok) return kDecodeMalformed;
  bool ok = ForEachNestedObject(map.container_type, in.Rest(), [&](int32_t type, Record member) {
    if (!IsMapObjectMember(type)) return false;
    DecodedObject decoded;
    if (DecodeRecord(type, member, depth + 1, &decoded) != kDecodeOk) return false;
    map.members.push_back(std::move(decoded));
    return true;
  });
  if (!ok) return kDecodeMalformed;
  out->value = std::move(map);
  return kDecodeOk;
}

int DecodeMarkAttachment(Record record, DecodedObject* out) {
  if (record.size() < kAttachmentHeader) return kDecodeMalformed;
  MarkAttachmentRecord attachment;
  static constexpr size_t kValueOffsets[5] = {8, 12, 16, 20, 24};
  for (size_t i = 0; i < 5; ++i) attachment.values[i] = LoadU32(record.data() + kValueOffsets[i]);
  const int32_t data_length = static_cast<int32_t>(attachment.values[2]);
  if (data_length < 0 || static_cast<size_t>(data_length) > record.size() - kAttachmentHeader)
    return kDecodeMalformed;
  attachment.name = CString(record.data() + 28, 51);
  attachment.extension = CString(record.data() + 80, 9);
  attachment.flag = record[90];
  const uint8_t* data = record.data() + kAttachmentHeader;
  attachment.data.assign(data, data + data_length);
  out->value = std::move(attachment);
  return kDecodeOk;
}

int DecodeWrappedObject(Record record, int depth, DecodedObject* out) {
  if (record.size() < kObjectHeader) return kDecodeMalformed;
  ObjectRecord object;
  const int32_t inner_length = LoadI32(record.data() + 16);
  object.inner_type = LoadI32(record.data() + 20);
  static constexpr size_t kValueOffsets[5] = {24, 28, 32, 44, 48};
  for (size_t i = 0; i < 5; ++i) object.values[i] = LoadI32(record.data() + kValueOffsets[i]);
  if (inner_length < 0 || static_cast<size_t>(inner_length) > record.size() - kObjectHeader)
    return kDecodeMalformed;
  object.inner.emplace_back();
  Record inner = record.subspan(kObjectHeader, static_cast<size_t>(inner_length));
  if (DecodeRecord(object.inner_type, inner, depth + 1, &object.inner[0]) != kDecodeOk)
    return kDecodeMalformed;
  out->value = std::move(object);
  return kDecodeOk;
}

int DecodeObjectGroup(Record record, int depth, DecodedObject* out) {
  if (record.size() < kGroupHeader) return kDecodeMalformed;
  ObjectGroupRecord group;
  group.container_type = LoadI32(record.data() + 16);
  const int32_t nested_length = LoadI32(record.data() + 20);
  if (nested_length < 0 || static_cast<size_t>(nested_length) > record.size() - kGroupHeader)
    return kDecodeMalformed;
  FolderTreeWalk tree;
  Record nested = record.subspan(kGroupHeader, static_cast<size_t>(nested_length));
  bool ok = ForEachNestedObject(group.container_type, nested, [&](int32_t type, Record member) {
    if (type != kTypeObject) return false;
    DecodedObject decoded;
    if (DecodeRecord(type, member, depth + 1, &decoded) != kDecodeOk) return false;
    const FolderRecord* folder = decoded.As<ObjectRecord>()->inner[0].As<FolderRecord>();
    if (folder && folder->child_count < 0) return false;
    uint16_t level;
    if (!tree.Add(folder ? folder->child_count : -1, &level)) return false;
    group.objects.push_back(std::move(decoded));
    group.levels.push_back(level);
    return true;
  });
  if (!ok || !tree.Complete()) return kDecodeMalformed;
  out->value = std::move(group);
  return kDecodeOk;
}

}  // namespace codec::detail
