#include "session/session_registry.h"

SessionRegistry::SessionRegistry()
    : users_(sizeof(UserRecord), 100, SortedIndex::PositionWidth::k16),
      machines_(sizeof(MapClientEntry), 1000, SortedIndex::PositionWidth::k32) {}

bool SessionRegistry::AddUser(int64_t presence_id, int sock, int32_t serial) {
  UserRecord record{presence_id, sock, serial};
  EventLockGuard guard(users_lock_);
  users_.Remove(presence_id);  // a newer login of the same user replaces the record
  return users_.Insert(&record);
}

void SessionRegistry::RemoveUser(int64_t presence_id) {
  EventLockGuard guard(users_lock_);
  users_.Remove(presence_id);
}

std::optional<SessionRegistry::UserSession> SessionRegistry::FindUser(int64_t presence_id) {
  EventLockGuard guard(users_lock_);
  auto* record = static_cast<UserRecord*>(users_.Find(presence_id));
  if (!record) return std::nullopt;
  return UserSession{record->sock, record->serial};
}

void SessionRegistry::SetKind(int sock, int kind) {
  EventLockGuard guard(kinds_lock_);
  admins_.erase(sock);
  users_by_socket_.erase(sock);
  anonymous_.erase(sock);
  if (kind == 1) admins_.insert(sock);
  if (kind == 2) anonymous_.insert(sock);
  if (kind == 4) users_by_socket_.insert(sock);
}

void SessionRegistry::ForgetSocket(int sock) { SetKind(sock, 0); }

std::vector<int> SessionRegistry::AdminSockets() {
  EventLockGuard guard(kinds_lock_);
  return std::vector<int>(admins_.begin(), admins_.end());
}

std::vector<int> SessionRegistry::AdminAndUserSockets() {
  EventLockGuard guard(kinds_lock_);
  std::vector<int> all(admins_.begin(), admins_.end());
  all.insert(all.end(), users_by_socket_.begin(), users_by_socket_.end());
  return all;
}

std::vector<int> SessionRegistry::SocketsOfKinds(int kind_mask) {
  EventLockGuard guard(kinds_lock_);
  std::set<int> all;
  if (kind_mask & 1) all.insert(admins_.begin(), admins_.end());
  if (kind_mask & 2) all.insert(anonymous_.begin(), anonymous_.end());
  if (kind_mask & 4) all.insert(users_by_socket_.begin(), users_by_socket_.end());
  return std::vector<int>(all.begin(), all.end());
}

void SessionRegistry::SetMachines(const std::vector<MapClientEntry>& entries) {
  EventLockGuard guard(machines_lock_);
  machines_.Clear();
  for (const MapClientEntry& e : entries) machines_.Insert(&e);
}

bool SessionRegistry::HasMachine(uint64_t code) {
  EventLockGuard guard(machines_lock_);
  return machines_.Find(static_cast<int64_t>(code)) != nullptr;
}

std::vector<MapClientEntry> SessionRegistry::Machines() {
  EventLockGuard guard(machines_lock_);
  std::vector<MapClientEntry> out(machines_.Count());
  for (size_t i = 0; i < out.size(); ++i) out[i] = *static_cast<MapClientEntry*>(machines_.RecordAt(i));
  return out;
}
