// The account records of the wire: user (128 bytes), group (80 bytes) and
// the user detail record (184 bytes) with its stored text form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

constexpr size_t kUserDetailSize = 184;
constexpr size_t kUserDetailValueOffset = 36;
constexpr size_t kUserDetailSyncOffset = 40;
constexpr size_t kUserDetailMachineOffset = 44;

struct UserDetail {
  uint8_t bytes[kUserDetailSize];
  int32_t Int(size_t offset) const;
  void SetInt(size_t offset, int32_t value);
  uint64_t MachineCode() const;
};

// The text form: the base64 bit layout over "A-Za-z0-9_-" without fill
// (246 characters).
std::string EncodeUserDetail(const UserDetail& detail);
// Accepts 1 to 250 characters that decode to exactly 184 bytes; '_', '!',
// '*' and '+' read as 62, '=' as fill, any other non-alphanumeric as 63.
std::optional<UserDetail> DecodeUserDetail(std::string_view text);
