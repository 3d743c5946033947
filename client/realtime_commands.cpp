/*
 * Packs and reads the 48-byte real-time command record. The kind sits in its first four bytes and
 * the rest is zero; in a 153 body the 8-byte targets follow.
 */
#include "client/realtime_commands.h"

#include <cstring>

std::vector<uint8_t> MakeRealtimeCommand(int32_t kind, const std::vector<int64_t>& targets) {
  // For example, two targets give 48 + 16 = 64 bytes.
  std::vector<uint8_t> body(kRealtimeCommandSize + targets.size() * 8, 0);
  std::memcpy(body.data(), &kind, sizeof kind);
  if (!targets.empty()) std::memcpy(body.data() + kRealtimeCommandSize, targets.data(), targets.size() * 8);
  return body;
}

int32_t RealtimeCommandKind(std::span<const uint8_t> body) {
  if (body.size() < kRealtimeCommandSize) return 0;
  int32_t kind;
  std::memcpy(&kind, body.data(), sizeof kind);
  return kind;
}
