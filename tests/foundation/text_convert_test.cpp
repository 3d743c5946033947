#include "foundation/text_convert.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Utf8ToWide, StoppingRules) {
  const struct {
    const char* input;
    std::u16string expected;
  } cases[] = {
      {"ab\x80"
       "cd",
       u"ab"},                                // stray continuation byte ends the text
      {"a\xC3\xA9z", u"a\u00e9z"},            // two-byte sequence
      {"\xE4\xB8\xAD\xE6\x96\x87", u"中文"},  // three-byte sequences
      {"a\xF0\x9F\x98\x80z", u"az"},          // four-byte sequence skipped
      {"a\xF8\x88\x80\x80\x80z", u"az"},      // five-byte sequence skipped
      {"a\xFC\x84\x80\x80\x80\x80z", u"az"},  // six-byte sequence skipped
      {"a\xE4\xB8", u"a"},                    // truncated sequence at the end
      {"a\xC3(z", u"a"},                      // wrong continuation byte
      {"a\xFEz", u"a"},                       // byte that starts nothing
      {"a\xF0\x9F", u"a"},                    // skipped sequence cut by the end
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.input), c.expected) << c.input;
  EXPECT_EQ(Utf8ToWide(nullptr), u"");
}

TEST(WideToUtf8, NeverSplitsACharacter) {
  char buffer[8];
  memset(buffer, 0x7F, sizeof buffer);
  EXPECT_EQ(WideToUtf8(u"ab中文", buffer, sizeof buffer), 5u);
  EXPECT_STREQ(buffer, "ab中");
  EXPECT_EQ(WideToUtf8(std::u16string_view(u"x\0y", 3), buffer, sizeof buffer), 1u);  // stops at NUL
  EXPECT_EQ(WideToUtf8(u"abc", buffer, 1), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(WideToUtf8(u"\u00e9"), "\xC3\xA9");
}

TEST(Utf8ValidPrefix, CutsAtFirstInvalidSequence) {
  char text[] =
      "ok\xE4\xB8\xAD"
      "\xF0\x9F\x98\x80tail";
  EXPECT_EQ(Utf8ValidPrefix(text), 5u);
  EXPECT_STREQ(text, "ok中");
}

TEST(CopyUtf8ToField, CutsAtCharacterBoundary) {
  char field[6];
  EXPECT_EQ(CopyUtf8ToField("ab中文", field, sizeof field), 5u);  // "ab" + 3 bytes fits in 5
  EXPECT_STREQ(field, "ab中");
  EXPECT_EQ(CopyUtf8ToField("abcd中", field, sizeof field), 4u);  // 中 would need 7 bytes
  EXPECT_STREQ(field, "abcd");
  EXPECT_EQ(CopyUtf8ToField("short", field, sizeof field), 5u);
}

}  // namespace
