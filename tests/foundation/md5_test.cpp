// MD5 against the RFC 1321 test suite, in one piece and fed in two.
#include "crypto/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Each byte becomes two lowercase hex digits; b holds those two and the terminator, so a 16-byte
// digest gives 32 characters.
std::string Hex(const uint8_t* d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

TEST(Md5, Rfc1321Suite) {
  // Each pair is an input text and its expected digest in hex.
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto& [text, hex] : cases) {
    uint8_t d[16];
    // strlen gives the length, so these inputs must contain no NUL.
    Md5Digest(text, strlen(text), d);
    EXPECT_EQ(Hex(d, 16), hex) << text;
    Md5 incremental;  // the same digest fed in two pieces
    // For "" half is 0 and both updates are empty; for "a" the first update is empty and the
    // second takes the one byte, so zero-length updates must leave the state unchanged.
    size_t half = strlen(text) / 2;
    incremental.Update(text, half);
    incremental.Update(text + half, strlen(text) - half);
    incremental.Final(d);
    EXPECT_EQ(Hex(d, 16), hex) << text;
  }
}

}  // namespace
