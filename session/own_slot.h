// Visiting other sessions from a session's command: the own slot lock is
// released meanwhile (so no thread can wait for it while this one waits
// for theirs) and taken again afterwards.
#pragma once
#include <cstdint>

#include "net/engine.h"
#include "session/locked_session.h"

// Releases the slot of `sock`, runs `visit`, locks the slot again and says
// whether it still holds the session with `serial`. When it does not, the
// session may be gone: the caller returns -3 and touches nothing of it (the
// slot stays locked for the command thread, which unlocks it).
template <typename Visit>
bool WithOwnSlotReleased(Engine* engine, int sock, int32_t serial, Visit&& visit) {
  engine->UnlockSlot(sock);
  visit();
  engine->LockSlot(sock);
  return LockedSession::InLockedSlot(engine, sock, serial) != nullptr;
}
