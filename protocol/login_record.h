// The login record a client sends with command 701, and the password proof.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/idea_cipher.h"

// The console administrator's login name: a protocol constant.
inline constexpr const char* kAdminLoginName = "__QZwv-Npbzfwm-Nmyer__";

constexpr size_t kLoginMinBytes = 72;
constexpr size_t kLoginMaxBytes = 172;

#pragma pack(push, 1)
struct tagLogin {
  uint64_t nMachineCode;
  uint16_t nClientDesc1;
  uint16_t nClientDesc2;
  int32_t nPcFlag;
  uint8_t reserved[8];
  char szName[32];
  uint8_t proof[16];
  int64_t nUserId;
};
#pragma pack(pop)
static_assert(sizeof(tagLogin) == 80, "login record prefix is 80 bytes");
static_assert(offsetof(tagLogin, szName) == 24 && offsetof(tagLogin, proof) == 56 &&
                  offsetof(tagLogin, nUserId) == 72,
              "login record layout");

// Reads the record from a body of `length` bytes. Bytes the body does not
// carry (a 72-byte body has no user id) read as zero; the name is read
// within its 32 bytes even when it is not terminated.
tagLogin ReadLogin(const uint8_t* body, size_t length);
std::string LoginName(const tagLogin& login);

// MD5 over the login name (at most 99 bytes), the stored password text and
// the connection key.
void PasswordProof(std::string_view name, std::string_view stored, const uint8_t key[kIdeaKeySize],
                   uint8_t proof[16]);
bool ProofMatches(const tagLogin& login, std::string_view name, std::string_view stored,
                  const uint8_t key[kIdeaKeySize]);
