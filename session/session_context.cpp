/*
 * Keeps the settings every session reads, behind one lock: the server worker replaces them through
 * the setters while command threads take copies through the getters. Each setter and getter holds
 * settings_lock_ only for its own copy, so a reader sees one whole update or none of it. State()
 * joins three sources: the locked copy of the state block, the atomic db_status and the registry's
 * session counts, which are read after the lock is released.
 */
#include "session/session_context.h"

#include <cstring>

#include "config/settings_codec.h"
#include "foundation/text_convert.h"

SessionContext::SessionContext(Engine* engine, RunLog* run_log, MapDataThread* map_data)
    : engine_(engine), run_log_(run_log), map_data_(map_data) {
  state_.nVersion = kServerStateVersion;
  state_.nMapCount = 1;
}

void SessionContext::SetLoginSettings(const LoginSettings& login) {
  EventLockGuard guard(settings_lock_);
  login_ = login;
}

void SessionContext::SetAllowList(const LoginSettings& login) {
  EventLockGuard guard(settings_lock_);
  // Only the allow list and its count change; every other login setting stays as SetLoginSettings
  // left it.
  std::memcpy(login_.allow_list, login.allow_list, sizeof login_.allow_list);
  login_.allow_count = login.allow_count;
}

void SessionContext::SetServiceSettings(const MapServiceSettings& map, const DatabaseSettings& db,
                                        const uint8_t* map_table, int32_t map_count) {
  // The registry's machine list is set before the settings lock is taken, so it is not part of the
  // locked update.
  registry_.SetMachines(map.clients);
  EventLockGuard guard(settings_lock_);
  FillServerState(map, db, &state_);
  std::memset(state_.mapTable, 0, sizeof state_.mapTable);
  // A count above kMapTableMaxEntries is cut down to it; with a null table or a count of zero the
  // table stays all zero.
  if (map_count > kMapTableMaxEntries) map_count = kMapTableMaxEntries;
  if (map_table && map_count > 0)
    std::memcpy(state_.mapTable, map_table, size_t(map_count) * kMapTableEntrySize);
  state_.nMapCount = map_count;
  // The served maps come from the same table and the already cut count.
  served_ = ServedMaps::FromTable(map_table, map_count);
  access_.anonymous_on = map.anonymous_on;
  access_.anonymous_list_only = map.anonymous_list_only;
  // User logins need the service on and logins allowed.
  access_.user_logins_on = db.user_service_on && db.user_logins_allowed;
  // An empty anonymous password gives an empty digest, which means no password.
  access_.anonymous_pwd_digest = map.anonymous_pwd[0] ? DigestPassword(map.anonymous_pwd) : std::string();
  access_.map_path = map.map_path;
}

LoginSettings SessionContext::Login() {
  EventLockGuard guard(settings_lock_);
  return login_;
}

SessionContext::AccessRules SessionContext::Access() {
  EventLockGuard guard(settings_lock_);
  return access_;
}

ServedMaps SessionContext::Served() {
  EventLockGuard guard(settings_lock_);
  return served_;
}

void SessionContext::SetDbStatusText(const std::string& text) {
  EventLockGuard guard(settings_lock_);
  CopyUtf8ToField(text, state_.szDbStatus, sizeof state_.szDbStatus);
}

tagServerState SessionContext::State() {
  tagServerState copy;
  {
    EventLockGuard guard(settings_lock_);
    copy = state_;
  }
  // These fields are filled in after the lock is released, so they show the moment of the call.
  copy.nDbStatus = db_status.load();
  SessionRegistry::Counts counts = registry_.SessionCounts();
  copy.nAdminCount = counts.admins;
  copy.nAnonymousCount = counts.anonymous;
  copy.nUserCount = counts.users;
  return copy;
}

void SessionContext::SetCodec(const SettingsTextCodec& codec) {
  EventLockGuard guard(settings_lock_);
  codec_ = codec;
}

std::string SessionContext::MachineCodeText(uint64_t code) {
  EventLockGuard guard(settings_lock_);
  return codec_.MachineCodeToText(code);
}

SettingsTextCodec SessionContext::Codec() {
  EventLockGuard guard(settings_lock_);
  return codec_;
}
