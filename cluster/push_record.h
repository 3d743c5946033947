// ClusterPush: one push from one node to another (or to all), as it travels
// on the Redis channels. A record is a fixed 32-byte header and the body the
// header announces; a record of any other length, or with a wrong magic or
// an unknown kind, is malformed and the receiver ignores it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class PushKind : uint16_t {
  kTakeOver = 1,         // the session (user_id, serial) lost its login to a newer one
  kToUser = 2,           // cmd/param/body to the session of user_id (serial 0: whichever holds it)
  kToKinds = 3,          // cmd/param/body to every local session whose login kind is in kind_mask
  kSettingsChanged = 4,  // the stored settings changed: reload them
};

struct ClusterPush {
  PushKind kind = PushKind::kToUser;
  uint16_t from_node = 0;
  int64_t user_id = 0;
  int32_t serial = 0;
  uint16_t cmd = 0;
  uint16_t kind_mask = 0;
  int32_t param = 0;
  uint8_t flags = 1;
  std::vector<uint8_t> body;
};

// The largest body a push carries: larger pushes are refused at the sender.
constexpr size_t kMaxPushBody = 1 << 20;
constexpr size_t kPushHeaderSize = 32;

std::string EncodePush(const ClusterPush& push);
std::optional<ClusterPush> DecodePush(const std::string& record);
