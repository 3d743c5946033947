// Sending one packet to many sessions: each listed socket's slot is locked
// in turn (one at a time), and the packet goes to the session there when its
// login kind is in `kind_mask` (the kinds are bits: 1 administrator,
// 2 anonymous, 4 user). The caller holds no slot lock, except the live
// position forwarding, which keeps its own while it visits administrators.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

class Engine;

void SendToSessions(Engine* engine, const std::vector<int>& socks, int except_sock, int kind_mask,
                    uint16_t cmd, int32_t param, const void* body, int32_t length, uint8_t flags = 1);

// The 32-byte body of presence notice 732: {user id, status, 23 zero bytes}.
std::array<uint8_t, 32> PresenceBody(int64_t id, uint8_t status);
