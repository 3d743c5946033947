// The key challenge: the server's first packet on every connection (command
// 10, unenciphered), from which both sides derive the packet key.
#pragma once
#include <cstdint>

#include "crypto/idea_cipher.h"

constexpr uint16_t kCmdKeyChallenge = 10;
constexpr int kChallengeChars = 10;

#pragma pack(push, 1)
struct tagKeyChallenge {
  char szChars[kChallengeChars];  // codes 65 to 127
  uint8_t zero[2];
  int32_t nSlot;  // the connection's socket modulo 65535
  int32_t nTime;  // server time, seconds since 1970
  uint8_t reserved[30];
};
#pragma pack(pop)
static_assert(sizeof(tagKeyChallenge) == 50, "tagKeyChallenge is a fixed wire record");

// Ten characters 65 + rand() % 63. Uses the C library generator, which the
// command thread seeds once; call it from that thread only.
void MakeChallengeChars(char out[kChallengeChars]);

// The packet key: the MD5 digest of the ten characters.
void DeriveKey(const char chars[kChallengeChars], uint8_t key[kIdeaKeySize]);
