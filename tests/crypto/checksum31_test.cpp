/*
 * Checks Checksum31 against two fixed digests and checks that bit 31 stays clear for inputs of 0
 * to 63 'x' bytes.
 */
#include "crypto/checksum31.h"

#include <gtest/gtest.h>

#include <string>

TEST(Checksum31, FirstFourDigestBytesLittleEndianWithBit31Cleared) {
  // MD5("") = d41d8cd9...: 0xd98c1dd4 less bit 31.
  EXPECT_EQ(Checksum31("", 0), 0x598c1dd4u);
  // MD5("abc") = 90015098...: 0x98500190 less bit 31.
  EXPECT_EQ(Checksum31("abc", 3), 0x18500190u);
}

TEST(Checksum31, NeverSetsBit31) {
  for (int i = 0; i < 64; ++i) {
    std::string s(static_cast<size_t>(i), 'x');
    EXPECT_EQ(Checksum31(s.data(), s.size()) & 0x80000000u, 0u);
  }
}
