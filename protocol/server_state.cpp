/*
 * Fills the server state block and builds the two byte copies sent on the wire. FillServerState
 * writes only settings into an existing block, leaving the map table, counters and database status
 * as they were. ClientServerState and AdminServerState each work on a copy: the client gets the
 * first 3700 bytes with disabled map entries packed out, and the console gets the whole block.
 */
#include "protocol/server_state.h"

#include <cstring>

#include "config/settings_codec.h"
#include "foundation/text_convert.h"

void FillServerState(const MapServiceSettings& map, const DatabaseSettings& db, tagServerState* s) {
  s->nMachineCode = map.server_machine_code;
  s->nVersion = kServerStateVersion;
  s->bAnonymousOn = map.anonymous_on;
  s->bMapServiceOn = map.map_service_on;
  // Users are advertised only when the service is on and logins are allowed; bUserServiceOn2
  // carries the service flag alone.
  s->bUserServiceOn = db.user_service_on && db.user_logins_allowed ? 1 : 0;
  s->bLoginMapGo = map.login_map_go;
  s->nLoginMapIdx = map.login_map_idx;
  s->dLoginMapLng = map.login_map_lng;
  s->dLoginMapLat = map.login_map_lat;
  s->nLoginMapLevel = map.login_map_level;
  CopyUtf8ToField(map.login_info, s->szLoginInfo, sizeof s->szLoginInfo);
  CopyUtf8ToField(map.map_path, s->szMapPath, sizeof s->szMapPath);
  s->nMapShareFlag = map.share_flag;
  s->nMapAuthFlag = map.auth_flag;
  std::memset(s->szAnonymousPwd, 0, sizeof s->szAnonymousPwd);
  // An empty anonymous password leaves the field all zero instead of holding a digest.
  if (map.anonymous_pwd[0])
    CopyUtf8ToField(DigestPassword(map.anonymous_pwd), s->szAnonymousPwd, sizeof s->szAnonymousPwd);
  s->bUserServiceOn2 = db.user_service_on;
  CopyUtf8ToField(db.host, s->szMysqlHost, sizeof s->szMysqlHost);
  CopyUtf8ToField(db.user, s->szMysqlUser, sizeof s->szMysqlUser);
  std::memset(s->szMysqlPwd, 0, sizeof s->szMysqlPwd);
  std::memcpy(s->szMysqlPwd, db.password, strnlen(db.password, sizeof db.password - 1));
  s->nMachineCount = int32_t(map.clients.size());
  s->bAnonymousListOnly = map.anonymous_list_only;
}

std::vector<uint8_t> ClientServerState(const tagServerState& state) {
  tagServerState copy = state;
  int kept = 0;
  // Clamps the count to 0..32 so the loop stays inside the table; a count of 40 reads 32 entries.
  int count = state.nMapCount < 0                     ? 0
              : state.nMapCount > kMapTableMaxEntries ? kMapTableMaxEntries
                                                      : state.nMapCount;
  for (int i = 0; i < count; ++i) {
    const uint8_t* entry = state.mapTable + i * kMapTableEntrySize;
    // Entries whose byte 72 is zero are dropped and later ones move up: with entry 1 disabled and
    // entries 0 and 2 enabled, the result is the old 0 and 2 as entries 0 and 1, with a count of
    // 2.
    if (entry[72] == 0) continue;  // disabled
    std::memcpy(copy.mapTable + kept * kMapTableEntrySize, entry, kMapTableEntrySize);
    ++kept;
  }
  // Zeroes the slots freed by the move so bytes of dropped entries are not sent.
  std::memset(copy.mapTable + kept * kMapTableEntrySize, 0,
              (kMapTableMaxEntries - kept) * kMapTableEntrySize);
  copy.nMapCount = kept;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&copy);
  return std::vector<uint8_t>(bytes, bytes + kClientStateSize);
}

std::vector<uint8_t> AdminServerState(const tagServerState& state, bool read_only) {
  tagServerState copy = state;
  // The server's memory location means nothing to a console, so it goes out as 0.
  copy.nMachineTable = 0;
  if (read_only) {
    // Secrets: the database password, and the anonymous password's digest,
    // which is all an anonymous login proof needs.
    std::memset(copy.szMysqlPwd, 0, sizeof copy.szMysqlPwd);
    std::memset(copy.szAnonymousPwd, 0, sizeof copy.szAnonymousPwd);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(&copy);
  return std::vector<uint8_t>(bytes, bytes + kServerStateSize);
}
