// The real-time command record (48 bytes) that administrators relay to
// user sessions with 153 and that clients receive as 734. The server only
// relays it; what it means is agreed between the consoles and the clients
// of this library.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

constexpr size_t kRealtimeCommandSize = 48;
// Asks the client to end its session: it closes its connection.
constexpr int32_t kRealtimeEndSession = 1;

// The 153 body: the record, then the 8-byte targets (user ids, or
// kSocketTargetBase + socket number).
constexpr int64_t kSocketTargetBase = 100000000000;
std::vector<uint8_t> MakeRealtimeCommand(int32_t kind, const std::vector<int64_t>& targets);
// The kind of a 734 body; 0 when it is too short.
int32_t RealtimeCommandKind(std::span<const uint8_t> body);
