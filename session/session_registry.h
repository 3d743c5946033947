// Server-wide session bookkeeping: the session counters, the logged-in user
// map (presence id -> socket), the sockets of administrator and user
// sessions (the audiences of presence notices and live positions), and the
// machine lookup set of the map service. Each table has its own lock; all
// operations are safe from any thread and take no slot lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "foundation/event_lock.h"
#include "config/login_settings.h"
#include "foundation/sorted_index.h"

class SessionRegistry {
 public:
  SessionRegistry();

  std::atomic<int32_t> admin_count{0};
  std::atomic<int32_t> anonymous_count{0};
  std::atomic<int32_t> user_count{0};

  // The logged-in user map. The record keeps the socket and the session
  // serial, which callers check after locking the socket's slot.
  bool AddUser(int64_t presence_id, int sock, int32_t serial);
  void RemoveUser(int64_t presence_id);
  struct UserSession {
    int sock;
    int32_t serial;
  };
  std::optional<UserSession> FindUser(int64_t presence_id);

  // Sockets of logged-in administrator (kind 1) and user (kind 4) sessions.
  void SetKind(int sock, int kind);
  void ForgetSocket(int sock);
  std::vector<int> AdminSockets();
  std::vector<int> AdminAndUserSockets();
  // Sockets of the sessions whose login kind is in `kind_mask` (kind bits).
  std::vector<int> SocketsOfKinds(int kind_mask);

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

  EventLock users_lock_;
  SortedIndex users_;
  EventLock kinds_lock_;
  std::set<int> admins_, users_by_socket_, anonymous_;
  EventLock machines_lock_;
  SortedIndex machines_;
};
