/*
 * Locks each listed session's slot in turn and sends a notice to sessions of the wanted kinds, and
 * builds the fixed presence notice body.
 */
#include "session/session_broadcast.h"

#include <cstring>

#include "net/connection.h"
#include "net/engine.h"
#include "session/locked_session.h"
#include "session/session.h"

void SendToSessions(Engine* engine, const std::vector<int>& socks, int except_sock, int kind_mask,
                    uint16_t cmd, int32_t param, const void* body, int32_t length, uint8_t flags) {
  for (int sock : socks) {
    if (sock == except_sock) continue;
    LockedSession target{engine, sock};
    // Written by the send thread: this thread does not wait on each socket.
    if (target && (target->LoginKind() & kind_mask))
      SendNotice(target.get(), flags, cmd, param, body, length);
  }
}

std::array<uint8_t, 32> PresenceBody(int64_t id, uint8_t status) {
  std::array<uint8_t, 32> body{};
  // The id bytes are copied in host order, and bytes 9 to 31 stay zero from the value-initialised
  // array.
  std::memcpy(body.data(), &id, sizeof id);
  body[8] = status;
  return body;
}
