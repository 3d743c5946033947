// The records of the console's session lists (122, 124), run-log pages
// (151) and database settings write (105).
#pragma once
#include <cstddef>
#include <cstdint>

// One administrator entry of reply 122.
#pragma pack(push, 1)
struct tagOnlineAdmin {
  char szName[32];
  uint64_t nMachineCode;
  uint32_t nAddress;  // network order
  int32_t nLastCmd;
  int32_t nLastCmdTime;
  int32_t nSecondsOnline;
  int32_t nSocket;  // 0 for the requesting session
  uint8_t zero1[2];
  uint8_t nReadonlyLevel;
  uint8_t zero2[41];
};
// One user or anonymous entry of reply 124.
struct tagOnlineUser {
  char szName[32];
  int64_t nMyId;
  int32_t nSocket;
  uint64_t nMachineCode;
  uint32_t nAddress;  // network order
  uint32_t nClientDesc2;
  uint8_t bNoUserName;
  uint8_t zero1[2];
  uint8_t nPcFlag;
  uint32_t nBytesReceived;
  uint32_t nBytesSent;
  int32_t nSecondsOnline;
  uint8_t zero2[40];
};
#pragma pack(pop)
static_assert(sizeof(tagOnlineAdmin) == 104 && offsetof(tagOnlineAdmin, nReadonlyLevel) == 62, "admin entry");
static_assert(sizeof(tagOnlineUser) == 116 && offsetof(tagOnlineUser, bNoUserName) == 60 &&
                  offsetof(tagOnlineUser, nSecondsOnline) == 72,
              "user entry");

// The session that 177 ends: the three fields of its entry in reply 124, so
// that a socket taken over by a newer session in between is left alone.
#pragma pack(push, 1)
struct tagEndSession {
  int32_t nSocket;
  int64_t nMyId;
  uint64_t nMachineCode;
};
#pragma pack(pop)
static_assert(sizeof(tagEndSession) == 20, "end-session request is 20 bytes");

// The run-log request of 151 (96 bytes), echoed in the reply.
#pragma pack(push, 1)
struct tagRunLogRequest {
  char szKeyword[64];
  int32_t nContinue;
  int32_t nLines;
  int32_t nPosition;
  uint8_t unused[20];
};
#pragma pack(pop)
static_assert(sizeof(tagRunLogRequest) == 96, "run-log request is 96 bytes");

// The database settings record of command 105 (172 bytes).
#pragma pack(push, 1)
struct tagDbSettingsRecord {
  uint8_t bUserServiceOn;
  char szMysqlHost[64];
  char szMysqlUser[32];
  char szMysqlPwd[32];  // plain text
  uint8_t unused[43];
};
#pragma pack(pop)
static_assert(sizeof(tagDbSettingsRecord) == 172, "database settings record is 172 bytes");
