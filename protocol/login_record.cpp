/*
 * Decodes a client's login record and checks its password proof: PasswordProof hashes the name,
 * the stored password text and the connection key, and ProofMatches recomputes that hash and
 * compares it with the record's proof.
 */
#include "protocol/login_record.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "crypto/md5.h"

tagLogin ReadLogin(const uint8_t* body, size_t length) {
  tagLogin login;
  std::memset(&login, 0, sizeof login);
  // Copies at most 80 bytes into a zeroed record, so a 72-byte body leaves nUserId 0 and a longer
  // body is cut off.
  std::memcpy(&login, body, std::min(length, sizeof login));
  return login;
}

std::string LoginName(const tagLogin& login) {
  return std::string(login.szName, strnlen(login.szName, sizeof login.szName));
}

void PasswordProof(std::string_view name, std::string_view stored, const uint8_t key[kIdeaKeySize],
                   uint8_t proof[16]) {
  Md5 md5;
  md5.Update(name.data(), std::min<size_t>(name.size(), 99));
  md5.Update(stored.data(), stored.size());
  md5.Update(key, kIdeaKeySize);
  md5.Final(proof);
}

bool ProofMatches(const tagLogin& login, std::string_view name, std::string_view stored,
                  const uint8_t key[kIdeaKeySize]) {
  uint8_t expected[16];
  PasswordProof(name, stored, key, expected);
  return CRYPTO_memcmp(expected, login.proof, sizeof expected) == 0;  // in constant time
}
