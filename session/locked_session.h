// LockedSession: the session on a socket, with its slot locked for as long
// as this object holds it.
//
// Code that reaches a session from outside its own command (another
// session's relay, a database thread, a map-data reader, a broadcast)
// locks the socket's slot, checks that the slot still holds a session (and,
// where the caller remembered one, the same session: its serial), and
// unlocks when done. A LockedSession does those steps: it is empty, holding
// no lock, when the slot holds no session or another one; otherwise it holds
// the lock until it is destroyed or released.
//
// Thread rule: a LockedSession belongs to the thread that made it (the slot
// lock is released by the thread that took it). Hold one at a time: a
// thread that holds a slot lock and waits for another can deadlock with a
// thread doing the opposite.
#pragma once
#include <cstdint>
#include <utility>

class Engine;
class Session;

class LockedSession {
 public:
  LockedSession() = default;
  // Any session on `sock`.
  LockedSession(Engine* engine, int sock);
  // The session on `sock` only while it is the one with `serial`.
  LockedSession(Engine* engine, int sock, int32_t serial);
  // The session on `sock` only while it waits for the database request
  // carrying `token` (Session::WaitToken).
  static LockedSession Waiting(Engine* engine, int sock, int32_t token);

  LockedSession(LockedSession&& other) noexcept { *this = std::move(other); }
  LockedSession& operator=(LockedSession&& other) noexcept;
  LockedSession(const LockedSession&) = delete;
  LockedSession& operator=(const LockedSession&) = delete;
  ~LockedSession() { Unlock(); }

  explicit operator bool() const { return session_ != nullptr; }
  Session* get() const { return session_; }
  Session* operator->() const { return session_; }
  Session& operator*() const { return *session_; }

  // Unlocks the slot now; the object is empty afterwards.
  void Unlock();

  // For a caller that already holds the slot lock of `sock` (its own
  // command's slot, taken again): the session there when it is still the
  // one with `serial`, else null. The lock stays as it is either way.
  static Session* InLockedSlot(Engine* engine, int sock, int32_t serial);

 private:
  enum class Match { kAny, kSerial, kWaitToken };
  LockedSession(Engine* engine, int sock, Match match, int32_t value);

  Engine* engine_ = nullptr;
  int sock_ = -1;
  Session* session_ = nullptr;
};
