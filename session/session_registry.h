// Server-wide session bookkeeping: the logged-in user map (presence id ->
// socket and session serial) with the presence notices its changes call
// for, the login kind of every logged-in session (the audiences of presence
// notices and live positions, and the session counts), and the machine
// lookup set of the map service. Each table has its own lock; all
// operations are safe from any thread and take no slot lock, except
// SendPresenceNotices, which visits sessions one slot at a time.
//
// The map entry is a session's presence: a login that takes the entry
// announces the user online, the session that gives it up (its end, or a
// login on the same connection as another user) announces it offline, and
// a session whose entry a newer login took over announces nothing. The
// notices are queued in the order of the map changes, under the map's lock,
// and sent in that order by SendPresenceNotices, so a console never sees a
// user's notices out of turn.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "config/login_settings.h"
#include "foundation/event_lock.h"
#include "foundation/sorted_index.h"

class PushRouter;

class SessionRegistry {
 public:
  SessionRegistry();

  // The logged-in user map. The record keeps the socket and the session
  // serial, which callers check after locking the socket's slot.
  struct UserSession {
    int sock;
    int32_t serial;
  };
  // The session (`sock`, `serial`) takes user `presence_id`'s entry: in one
  // step under the map's lock its record goes in and the record it replaces
  // comes out. Returns the replaced record when it was another session's
  // (that session is told with 704); queues the online notice unless the
  // entry was already this session's.
  std::optional<UserSession> TakeLogin(int64_t presence_id, int sock, int32_t serial);
  // Removes the entry of `presence_id` only while it is still that session's,
  // and then queues the offline notice (unless `announce` is false: the user
  // stays online on another node); false (nothing changed) otherwise.
  bool ReleaseLogin(int64_t presence_id, int sock, int32_t serial, bool announce = true);
  std::optional<UserSession> FindUser(int64_t presence_id);
  // Sends the queued presence notices (732) in order to every administrator
  // and user session but the one the notice is about (through `pushes`, so
  // in cluster mode to every node's). The caller holds no slot lock; one
  // thread sends at a time.
  void SendPresenceNotices(PushRouter& pushes);

  // The login kind of each logged-in session's socket (0 forgets it).
  void SetKind(int sock, int kind);
  void ForgetSocket(int sock) { SetKind(sock, 0); }
  // Logins that succeeded since the start (each sets a kind once). Any thread.
  uint64_t LoginsTotal() const { return logins_total_.load(std::memory_order_relaxed); }
  std::vector<int> AdminSockets();
  std::vector<int> AdminAndUserSockets();
  // Sockets of the sessions whose login kind is in `kind_mask` (kind bits).
  std::vector<int> SocketsOfKinds(int kind_mask);
  // The session counts of the state block: the same table the socket lists
  // come from, so the counts are the sessions open under each kind.
  struct Counts {
    int32_t admins = 0;
    int32_t anonymous = 0;
    int32_t users = 0;
  };
  Counts SessionCounts();

  // The machine lookup set of anonymous logins.
  void SetMachines(const std::vector<MapClientEntry>& entries);
  bool HasMachine(uint64_t code);
  std::vector<MapClientEntry> Machines();

 private:
  struct UserRecord {
    int64_t presence_id;
    int32_t sock;
    int32_t serial;
  };
  static_assert(sizeof(UserRecord) == 16, "logged-in user records are 16 bytes");
  struct PresenceNotice {
    int64_t id;
    uint8_t status;
    int about_sock;  // the session the notice is about, which does not get it
  };

  EventLock users_lock_;  // the map and the notices its changes queued
  SortedIndex users_;
  std::deque<PresenceNotice> notices_;
  EventLock sending_lock_;  // one sender at a time keeps the queue's order
  EventLock kinds_lock_;
  std::map<int, int> kinds_;  // socket -> login kind
  std::atomic<uint64_t> logins_total_{0};
  EventLock machines_lock_;
  SortedIndex machines_;
};
