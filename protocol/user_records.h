// The account records of the wire: user (128 bytes), group (80 bytes) and
// the user detail record (184 bytes). How the detail record is stored in the
// database is the database side's business (db/user_details.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/command_codes.h"

#pragma pack(push, 1)
struct tagUserRecord {
  int32_t id;
  int32_t groupid;
  char name[32];
  char passwd[20];
  char tel[20];
  uint8_t authflag;  // login reply only
  uint8_t staflag;   // login reply only
  uint8_t online;    // user lists only
  uint8_t zero1[5];
  int32_t detail36;  // user lists: the detail record's value at offset 36
  int32_t detail40;  // user lists: the automatic synchronisation time
  uint8_t zero2[32];
};
struct tagGroupRecord {
  int32_t id;
  int32_t parentid;
  char name[32];
  uint8_t zero[40];
};
#pragma pack(pop)
static_assert(sizeof(tagUserRecord) == 128 && offsetof(tagUserRecord, online) == 82 &&
                  offsetof(tagUserRecord, detail36) == 88,
              "user record layout");
static_assert(sizeof(tagGroupRecord) == 80, "group record is 80 bytes");

// Ids no account may have: 0 and below, and the consoles' own id (kAdminMyId,
// which also owns the messages users send to the server); an account with
// it would read the administrators' messages and pass for a console.
constexpr bool IsReservedUserId(int64_t id) {
  return id <= 0 || id == kAdminMyId;
}

// The user detail record: 184 bytes, the user id at offset 0.
constexpr size_t kUserDetailSize = 184;
constexpr size_t kUserDetailValueOffset = 36;
constexpr size_t kUserDetailSyncOffset = 40;     // the automatic synchronisation time
constexpr size_t kUserDetailMachineOffset = 44;  // the machine code the record belongs to (0: any)

struct UserDetail {
  uint8_t bytes[kUserDetailSize];

  int32_t Int(size_t offset) const {
    int32_t v;
    std::memcpy(&v, bytes + offset, sizeof v);
    return v;
  }
  void SetInt(size_t offset, int32_t value) { std::memcpy(bytes + offset, &value, sizeof value); }
  uint64_t MachineCode() const {
    uint64_t v;
    std::memcpy(&v, bytes + kUserDetailMachineOffset, sizeof v);
    return v;
  }
};
static_assert(sizeof(UserDetail) == kUserDetailSize, "user detail record is 184 bytes");
