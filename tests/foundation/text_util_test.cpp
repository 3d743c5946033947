/*
 * Tests the text helpers through tables of inputs and expected results. Number parsing stops at
 * the first unusable character or at a digit limit. Trimming works in place on both char buffers
 * and std::string. Replacement runs left to right with an optional count limit. Byte sizes are
 * printed in units, and the text between an open and a close tag is copied into a bounded buffer.
 * Each table row streams its input into the failure message so a failing case names itself.
 */
#include "foundation/text_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

TEST(ParseNumber64, StopsAtFirstOtherCharacterOrDigitLimit) {
  // A 0x or 0X prefix selects hex and anything else is read as decimal. Reading stops at the first
  // character invalid for the base, so "0x" or "0xg1" gives 0.
  const std::pair<const char*, uint64_t> cases[] = {
      {"0x1F", 0x1F},
      {"0XfFz", 0xFF},
      {"0x123456789abcdef0123", 0x123456789abcdef0},  // 16 hex digits at most
      {"0x", 0},
      {"0xg1", 0},
      {"12345abc", 12345},
      {"00000000000000000000012345", 12},  // 23 decimal digits at most
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},  // wraps like the unsigned arithmetic it is
      {"-5", 0},                    // no sign
      {" 5", 0},                    // no leading blanks
      {"", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseNumber64(text), value) << text;
  EXPECT_EQ(ParseNumber64(nullptr), 0u);
  // The all-ones 64-bit pattern read back as signed is -1, so a negative id printed unsigned
  // parses back to the same id.
  EXPECT_EQ(int64_t(ParseNumber64("18446744073709551615")), -1);  // a signed id written with %llu
}

TEST(ParseDecimal, StopsAtFirstOtherCharacterOrTenDigits) {
  // At most ten digits are read: "12345678901" keeps its first ten, and the ten-digit maximum
  // 4294967295 still fits uint32_t.
  const std::pair<const char*, uint32_t> cases[] = {
      {"1616", 1616},
      {"4294967295", 4294967295u},
      {"12345678901", 1234567890},
      {"80:81", 80},
      {"0x10", 0},
      {"-1", 0},
      {"", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseDecimal(text), value) << text;
  EXPECT_EQ(ParseDecimal(nullptr), 0u);
}

TEST(Trim, RemovesBlanksTabsAndLineEndsAtBothEnds) {
  // Only space, tab, CR and LF are trimmed. Vertical tab and form feed remain, and UTF-8 bytes of
  // other characters are untouched.
  const std::pair<const char*, const char*> cases[] = {
      {" \t\r\nab c\t \r\n", "ab c"},
      {"ab", "ab"},
      {" \t\r\n", ""},
      {"", ""},
      {"\vab\f", "\vab\f"},  // other control characters stay
      {" 中文 ", "中文"},
  };
  for (const auto& [input, expected] : cases) {
    char buffer[32];
    strcpy(buffer, input);
    // The char-buffer form returns the trimmed length. All inputs fit the 32-byte buffer.
    EXPECT_EQ(Trim(buffer), strlen(expected)) << input;
    EXPECT_STREQ(buffer, expected);
    std::string text = input;
    Trim(text);
    EXPECT_EQ(text, expected);
  }
}

TEST(ReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  // A max_count of -1 means no limit and 0 means no replacement. An empty search text replaces
  // nothing and returns 0.
  const struct {
    const char* text;
    const char* from;
    const char* to;
    int max_count;
    const char* expected;
    int count;
  } cases[] = {
      {"a\\b\\c", "\\", "\\\\", -1, "a\\\\b\\\\c", 2},
      {"aaa", "a", "aa", -1, "aaaaaa", 3},  // inserted text is not searched again
      {"x-x-x-x", "x", "y", 2, "y-y-x-x", 2},
      {"x-x", "x", "", -1, "-", 2},
      {"abc", "", "z", -1, "abc", 0},
      {"abc", "d", "z", -1, "abc", 0},
      {"abc", "b", "z", 0, "abc", 0},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // ReplaceAll edits the string in place and returns how many replacements it made.
    EXPECT_EQ(ReplaceAll(text, c.from, c.to, c.max_count), c.count) << c.text;
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

TEST(SizeText, UnitThresholds) {
  // Below 1024 whole bytes are printed. From 1024 up, a unit with one decimal is used, G being the
  // largest, so 5 << 40 shows as 5120.0 G. One byte below 1 << 20 rounds to 1024.0 K rather than
  // moving to M.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 K"},
      {1536, "1.5 K"},
      {(int64_t(1) << 20) - 1, "1024.0 K"},
      {int64_t(1) << 20, "1.0 M"},
      {(int64_t(1) << 30) - 1, "1024.0 M"},
      {int64_t(1) << 30, "1.0 G"},
      {int64_t(5) << 40, "5120.0 G"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeText(bytes), text) << bytes;
}

TEST(TagValue, CopiesTextBetweenMarksCutToBuffer) {
  // result is the copied length, or -1 when no open mark is followed by its close mark. An open
  // mark must match exactly, so "<version>" is not taken for "<ver>".
  const struct {
    const char* text;
    const char* tag;
    size_t size;
    int result;
    const char* value;
  } cases[] = {
      {"<ver>1.2.3</ver>", "ver", 16, 5, "1.2.3"},
      {"<ver>1.2.3</ver>", "ver", 4, 3, "1.2"},  // at most size - 1 bytes
      {"<ver>1.2.3</ver>", "ver", 1, 0, ""},
      {"<ver></ver>", "ver", 16, 0, ""},
      {"<version>9</version><ver>2</ver>", "ver", 16, 1, "2"},
      {"</ver>x<ver>y</ver>", "ver", 16, 1, "y"},  // the close mark must follow the open one
      {"<ver>open", "ver", 16, -1, ""},
      {"</ver>x<ver>", "ver", 16, -1, ""},
      {"no marks", "ver", 16, -1, ""},
  };
  for (const auto& c : cases) {
    char buffer[16];
    // The 'Z' fill lets the check below catch any byte written at index size.
    memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(TagValue(c.text, c.tag, buffer, c.size), c.result) << c.text << " size " << c.size;
    EXPECT_STREQ(buffer, c.value) << c.text;
    if (c.size < sizeof buffer) {
      EXPECT_EQ(buffer[c.size], 'Z') << "wrote past the buffer: " << c.text;
    }
  }
}

}  // namespace
