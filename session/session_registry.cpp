/*
 * Keeps three tables, each behind its own EventLock: a SortedIndex of logged-in users keyed by
 * presence id, a map from socket to login kind, and a SortedIndex of map-service machines. Changes
 * to the user index push presence notices onto a deque under that index's lock.
 * SendPresenceNotices later drains the deque through a PushRouter, popping under the users lock
 * but sending outside it. Setting a kind also counts successful logins, and the socket lists and
 * session counts come from the kind map alone. The machine set is replaced as a whole and read by
 * key or copied out in index order.
 */
#include "session/session_registry.h"

#include "protocol/command_codes.h"
#include "session/push_router.h"
#include "session/session_broadcast.h"

// Both indexes are built from the size of the record they store; the user index uses 16-bit
// positions and the machine index 32-bit ones.
SessionRegistry::SessionRegistry()
    : users_(sizeof(UserRecord), 100, SortedIndex::PositionWidth::k16),
      machines_(sizeof(MapClientEntry), 1000, SortedIndex::PositionWidth::k32) {}

std::optional<SessionRegistry::UserSession> SessionRegistry::TakeLogin(int64_t presence_id, int sock,
                                                                       int32_t serial) {
  EventLockGuard guard(users_lock_);
  std::optional<UserSession> replaced;
  if (auto* record = static_cast<UserRecord*>(users_.Find(presence_id))) {
    // The same socket and serial logging in again changes nothing and queues no notice, so that
    // session is not announced twice.
    if (record->sock == sock && record->serial == serial) return std::nullopt;  // already this session's
    // The previous holder is captured before its record is overwritten in place; the serial tells
    // sessions apart even on one socket number, e.g. socket 9 serial 3 replaced by socket 9 serial
    // 4 still reports {9, 3}.
    replaced = UserSession{record->sock, record->serial};
    record->sock = sock;
    record->serial = serial;
  } else {
    // A first login for this id adds a fresh record and reports no replaced session.
    UserRecord fresh{presence_id, sock, serial};
    users_.Insert(&fresh);
  }
  // Status 1 is online; queuing under the same lock as the map change keeps notices in the order
  // of the changes.
  notices_.push_back({presence_id, 1, sock});
  return replaced;
}

bool SessionRegistry::ReleaseLogin(int64_t presence_id, int sock, int32_t serial, bool announce) {
  EventLockGuard guard(users_lock_);
  auto* record = static_cast<UserRecord*>(users_.Find(presence_id));
  // A session that was taken over no longer matches socket and serial, so its end leaves the newer
  // entry alone and queues nothing.
  if (!record || record->sock != sock || record->serial != serial) return false;
  users_.Remove(presence_id);
  // Status 0 is offline.
  if (announce) notices_.push_back({presence_id, 0, sock});
  return true;
}

std::optional<SessionRegistry::UserSession> SessionRegistry::FindUser(int64_t presence_id) {
  EventLockGuard guard(users_lock_);
  auto* record = static_cast<UserRecord*>(users_.Find(presence_id));
  if (!record) return std::nullopt;
  return UserSession{record->sock, record->serial};
}

void SessionRegistry::SendPresenceNotices(PushRouter& pushes) {
  // Held for the whole drain, so a second caller waits and two threads never interleave notices
  // out of queue order.
  EventLockGuard sending(sending_lock_);
  for (;;) {
    PresenceNotice notice;
    {
      // The users lock is taken only to pop one notice, so logins can queue more while one is
      // sent; the loop returns once the queue is seen empty.
      EventLockGuard guard(users_lock_);
      if (notices_.empty()) return;
      notice = notices_.front();
      notices_.pop_front();
    }
    std::array<uint8_t, 32> body = PresenceBody(notice.id, notice.status);
    // about_sock is passed so the session the notice concerns is left out of its audience.
    pushes.ToKinds(kLoginAdmin | kLoginUser, notice.about_sock, CMD_PRESENCE, 0, body.data(),
                   int32_t(body.size()));
  }
}

void SessionRegistry::SetKind(int sock, int kind) {
  EventLockGuard guard(kinds_lock_);
  // Kind 0 drops the socket; every non-zero kind, even one re-set on a known socket, adds one to
  // the login total.
  if (kind == 0) {
    kinds_.erase(sock);
  } else {
    kinds_[sock] = kind;
    logins_total_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::vector<int> SessionRegistry::AdminSockets() {
  return SocketsOfKinds(kLoginAdmin);
}

std::vector<int> SessionRegistry::AdminAndUserSockets() {
  return SocketsOfKinds(kLoginAdmin | kLoginUser);
}

std::vector<int> SessionRegistry::SocketsOfKinds(int kind_mask) {
  EventLockGuard guard(kinds_lock_);
  std::vector<int> socks;
  for (const auto& [sock, kind] : kinds_)
    if (kind & kind_mask) socks.push_back(sock);
  return socks;
}

SessionRegistry::Counts SessionRegistry::SessionCounts() {
  EventLockGuard guard(kinds_lock_);
  Counts counts;
  // Each kind is compared whole rather than as a bit mask, so a socket counts under at most one
  // heading.
  for (const auto& [sock, kind] : kinds_) {
    if (kind == kLoginAdmin) ++counts.admins;
    if (kind == kLoginAnonymous) ++counts.anonymous;
    if (kind == kLoginUser) ++counts.users;
  }
  return counts;
}

void SessionRegistry::SetMachines(const std::vector<MapClientEntry>& entries) {
  EventLockGuard guard(machines_lock_);
  // The set is cleared and rebuilt, so it holds exactly the latest list; an empty list leaves it
  // empty.
  machines_.Clear();
  for (const MapClientEntry& e : entries) machines_.Insert(&e);
}

bool SessionRegistry::HasMachine(uint64_t code) {
  EventLockGuard guard(machines_lock_);
  // The unsigned code is reinterpreted as the index's signed 64-bit key.
  return machines_.Find(static_cast<int64_t>(code)) != nullptr;
}

std::vector<MapClientEntry> SessionRegistry::Machines() {
  EventLockGuard guard(machines_lock_);
  // Entries are copied out in index position order while the lock is held, giving callers a
  // snapshot.
  std::vector<MapClientEntry> out(machines_.Count());
  for (size_t i = 0; i < out.size(); ++i) out[i] = *static_cast<MapClientEntry*>(machines_.RecordAt(i));
  return out;
}
