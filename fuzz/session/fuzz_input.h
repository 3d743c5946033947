// How the session dispatch fuzzer reads its input: an 8-byte head, then the
// packet body.
//
//   byte 0     who sends it (Peer, modulo kPeerCount)
//   byte 1     bit 0: the packet arrives without the cipher flag
//   bytes 2-3  command code (little endian)
//   bytes 4-7  param (little endian)
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace session_fuzz {

enum Peer : uint8_t {
  kNotLoggedIn = 0,
  kConsole = 1,           // full administrator console
  kReadOnlyRealtime = 2,  // read-only console that may still send realtime commands
  kReadOnly = 3,          // read-only console, realtime commands refused too
  kAnonymous = 4,         // anonymous map client
  kUser = 5,              // registered user (account kUserId)
  kPeerCount = 6,
};

inline constexpr size_t kHeadSize = 8;
inline constexpr uint8_t kPlainPacket = 1;

// The accounts the fuzzer's database holds.
inline constexpr int32_t kUserId = 1001;
inline constexpr int32_t kFriendId = 1002;
inline constexpr const char* kUserName = "fuzzuser";
inline constexpr const char* kFriendName = "fuzzfriend";

struct Head {
  uint8_t peer;
  uint8_t flags;
  uint16_t cmd;
  int32_t param;
};

inline Head ReadHead(const uint8_t* data) {
  Head head;
  head.peer = uint8_t(data[0] % kPeerCount);
  head.flags = data[1];
  std::memcpy(&head.cmd, data + 2, 2);
  std::memcpy(&head.param, data + 4, 4);
  return head;
}

inline void WriteHead(uint8_t* out, uint8_t peer, uint16_t cmd, int32_t param, uint8_t flags = 0) {
  out[0] = peer;
  out[1] = flags;
  std::memcpy(out + 2, &cmd, 2);
  std::memcpy(out + 4, &param, 4);
}

}  // namespace session_fuzz
