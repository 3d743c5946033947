/*
 * Checks the text form of a 184-byte user detail record: encoding yields 246 characters of the
 * URL-safe base64 alphabet that decode back to the same bytes, while decoding accepts other
 * characters for '_' and '=' fill but refuses empty, short, long or oversized text.
 */
#include "db/user_details.h"

#include <gtest/gtest.h>

namespace {

TEST(UserDetailText, RoundTripAndReadingRules) {
  UserDetail detail{};
  // Since 7 is odd, i * 7 + 3 gives each of the 184 positions a different byte value.
  for (size_t i = 0; i < kUserDetailSize; ++i) detail.bytes[i] = uint8_t(i * 7 + 3);
  std::string text = EncodeUserDetail(detail);
  // 184 bytes are 61 full three-byte groups, which make 244 characters, plus one leftover byte,
  // which makes 2 characters with no fill.
  EXPECT_EQ(text.size(), 246u);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
            std::string::npos);
  auto back = DecodeUserDetail(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(0, memcmp(back->bytes, detail.bytes, kUserDetailSize));

  std::string variants = text;  // '_' may come as '!', '*' or '+'; '=' is fill
  for (char& c : variants)
    if (c == '_') c = '+';
  EXPECT_TRUE(DecodeUserDetail(variants + "=="));
  EXPECT_FALSE(DecodeUserDetail(""));
  EXPECT_FALSE(DecodeUserDetail(text.substr(0, 240)));    // too short for 184 bytes
  EXPECT_FALSE(DecodeUserDetail(text + "AAAA"));          // decodes to more than 184
  EXPECT_FALSE(DecodeUserDetail(std::string(251, 'A')));  // over 250 characters
}

}  // namespace
