/*
 * Builds and releases LockedSession objects. Each public constructor passes a match rule to the
 * private one, which locks the slot and keeps the lock only when the connection there is a Session
 * that passes the rule. Moves hand the lock over and leave the source empty, and Unlock releases
 * it only while session_ is set, so a lock is never released twice.
 */
#include "session/locked_session.h"

#include "net/engine.h"
#include "session/session.h"

namespace {

// Every connection of the server is a session; a slot holding anything else
// (a test's own connection class) is treated as holding none.
Session* AsSession(Connection* connection) {
  return dynamic_cast<Session*>(connection);
}

}  // namespace

LockedSession::LockedSession(Engine* engine, int sock) : LockedSession(engine, sock, Match::kAny, 0) {}

LockedSession::LockedSession(Engine* engine, int sock, int32_t serial)
    : LockedSession(engine, sock, Match::kSerial, serial) {}

LockedSession LockedSession::Waiting(Engine* engine, int sock, int32_t token) {
  return LockedSession(engine, sock, Match::kWaitToken, token);
}

LockedSession::LockedSession(Engine* engine, int sock, Match match, int32_t value) {
  Connection* connection = engine->LockSlotGetConnection(sock);
  if (!connection) return;  // unlocked already
  Session* session = AsSession(connection);
  const bool same =
      session && (match == Match::kAny || (match == Match::kSerial && session->SessionSerial() == value) ||
                  (match == Match::kWaitToken && session->WaitToken() == value));
  // On a mismatch the lock is released at once, so an empty object never holds a slot.
  if (!same) {
    engine->UnlockSlot(sock);
    return;
  }
  engine_ = engine;
  sock_ = sock;
  session_ = session;
}

LockedSession& LockedSession::operator=(LockedSession&& other) noexcept {
  if (this != &other) {
    // Whatever lock this object held is released before it takes the other's, so assignment
    // neither leaks a lock nor holds two.
    Unlock();
    engine_ = std::exchange(other.engine_, nullptr);
    sock_ = std::exchange(other.sock_, -1);
    session_ = std::exchange(other.session_, nullptr);
  }
  return *this;
}

void LockedSession::Unlock() {
  if (!session_) return;
  engine_->UnlockSlot(sock_);
  session_ = nullptr;
  engine_ = nullptr;
  sock_ = -1;
}

Session* LockedSession::InLockedSlot(Engine* engine, int sock, int32_t serial) {
  // This takes no lock of its own; it reads the slot under the lock the caller already holds.
  Session* session = AsSession(engine->SlotConnection(sock));
  return session && session->SessionSerial() == serial ? session : nullptr;
}
