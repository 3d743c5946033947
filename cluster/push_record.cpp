/*
 * Encodes a ClusterPush as a fixed 32-byte header, starting with a magic tag, followed by the raw
 * body bytes. Decoding checks size, magic and kind before copying the fields back. The header is
 * copied as a struct, so sender and receiver must share its layout and byte order.
 */
#include "cluster/push_record.h"

#include <cstring>

namespace {

constexpr char kMagic[4] = {'K', 'M', 'P', '1'};

// The field order keeps every member aligned without padding: 4+2+2+8+4+4+2+2+1+3 = 32 bytes,
// which the static_assert checks.
struct PushHeader {
  char magic[4];
  uint16_t kind;
  uint16_t from_node;
  int64_t user_id;
  int32_t serial;
  int32_t param;
  uint16_t cmd;
  uint16_t kind_mask;
  uint8_t flags;
  uint8_t reserved[3];
};
static_assert(sizeof(PushHeader) == kPushHeaderSize, "cluster push headers are 32 bytes");

// Accepts only values in the range from kTakeOver to kSettingsChanged inclusive.
bool KnownKind(uint16_t kind) {
  return kind >= uint16_t(PushKind::kTakeOver) && kind <= uint16_t(PushKind::kSettingsChanged);
}

}  // namespace

std::string EncodePush(const ClusterPush& push) {
  PushHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.kind = uint16_t(push.kind);
  header.from_node = push.from_node;
  header.user_id = push.user_id;
  header.serial = push.serial;
  header.param = push.param;
  header.cmd = push.cmd;
  header.kind_mask = push.kind_mask;
  header.flags = push.flags;
  std::string record(reinterpret_cast<const char*>(&header), sizeof header);
  record.append(reinterpret_cast<const char*>(push.body.data()), push.body.size());
  return record;
}

std::optional<ClusterPush> DecodePush(const std::string& record) {
  // Rejects records shorter than the header, and records with more than kMaxPushBody body bytes,
  // the same limit Publish applies.
  if (record.size() < sizeof(PushHeader) || record.size() - sizeof(PushHeader) > kMaxPushBody)
    return std::nullopt;
  PushHeader header;
  std::memcpy(&header, record.data(), sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || !KnownKind(header.kind)) return std::nullopt;
  ClusterPush push;
  push.kind = PushKind(header.kind);
  push.from_node = header.from_node;
  push.user_id = header.user_id;
  push.serial = header.serial;
  push.param = header.param;
  push.cmd = header.cmd;
  push.kind_mask = header.kind_mask;
  push.flags = header.flags;
  push.body.assign(record.begin() + sizeof header, record.end());
  return push;
}
