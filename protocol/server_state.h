// The server state block: 4480 bytes describing the server's settings and
// session counts. Clients receive its first 3700 bytes after login (nothing
// from the map-data path on); administrator consoles receive all of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/service_settings.h"

constexpr size_t kServerStateSize = 4480;
constexpr size_t kClientStateSize = 3700;
constexpr size_t kMapTableEntrySize = 80;
constexpr int kMapTableMaxEntries = 32;
constexpr int32_t kServerStateVersion = 112;

#pragma pack(push, 1)
struct tagServerState {
  uint64_t nMachineCode;
  int32_t nVersion;
  uint8_t mapTable[kMapTableMaxEntries * kMapTableEntrySize];
  int32_t nMapCount;
  uint8_t bAnonymousOn;
  uint8_t bMapServiceOn;
  uint8_t bUserServiceOn;
  uint8_t bLoginMapGo;
  uint8_t userValuesA[28];
  int32_t nLoginMapIdx;
  double dLoginMapLng;
  double dLoginMapLat;
  int32_t nLoginMapLevel;
  uint8_t zero1[4];
  char szLoginInfo[1024];
  uint8_t userValuesB[40];
  char szMapPath[256];
  int32_t nMapShareFlag;
  int32_t nMapAuthFlag;
  char szAnonymousPwd[20];
  uint8_t bUserServiceOn2;
  char szMysqlHost[64];
  char szMysqlUser[32];
  char szMysqlPwd[32];
  uint8_t zero2[43];
  int32_t nDbStatus;
  char szDbStatus[256];
  int32_t nAdminCount;
  int32_t nAnonymousCount;
  int32_t nUserCount;
  int32_t nMachineCount;
  uint32_t nMachineTable;  // a memory location on the server; meaningless on the wire
  uint8_t bAnonymousListOnly;
  uint8_t zero3[43];
};
#pragma pack(pop)
static_assert(sizeof(tagServerState) == kServerStateSize, "server state block is 4480 bytes");
static_assert(
    offsetof(tagServerState, nMapCount) == 2572 && offsetof(tagServerState, userValuesA) == 2580 &&
        offsetof(tagServerState, nLoginMapIdx) == 2608 && offsetof(tagServerState, szLoginInfo) == 2636 &&
        offsetof(tagServerState, szMapPath) == 3700 && offsetof(tagServerState, szAnonymousPwd) == 3964 &&
        offsetof(tagServerState, szMysqlHost) == 3985 && offsetof(tagServerState, szMysqlPwd) == 4081 &&
        offsetof(tagServerState, nDbStatus) == 4156 && offsetof(tagServerState, nAdminCount) == 4416 &&
        offsetof(tagServerState, bAnonymousListOnly) == 4436,
    "server state block layout");

// Fills the settings fields of `state` (the map table, counters and
// database status are left as they are). The anonymous password is kept in
// digest form.
void FillServerState(const MapServiceSettings& map, const DatabaseSettings& db, tagServerState* state);

// The 3700 bytes a client receives: the block's head with the disabled map
// table entries removed (later entries move up, the count shrinks).
std::vector<uint8_t> ClientServerState(const tagServerState& state);

// The administrator's copy; read-only administrators get every secret
// zeroed: the MySQL password and the anonymous password digest.
std::vector<uint8_t> AdminServerState(const tagServerState& state, bool read_only);
