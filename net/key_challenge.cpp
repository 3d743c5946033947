/*
 * Makes the key challenge's ten characters, each 65 to 127, and derives the packet key as their
 * MD5 digest.
 */
#include "net/key_challenge.h"

#include <cstdlib>

#include "crypto/md5.h"

void MakeChallengeChars(char out[kChallengeChars]) {
  for (int i = 0; i < kChallengeChars; ++i) out[i] = static_cast<char>(65 + rand() % 63);
}

void DeriveKey(const char chars[kChallengeChars], uint8_t key[kIdeaKeySize]) {
  static_assert(kIdeaKeySize == kMd5Size);
  Md5Digest(chars, kChallengeChars, key);
}
