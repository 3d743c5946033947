// The one-time code: opens once, within its lifetime, and only itself.
#include "console/one_time_code.h"

#include <gtest/gtest.h>

#include "console/console_token.h"

namespace {

using std::chrono::seconds;

// Each case starts from a new code issued at 1000 s. An exact code opens before kLifetime has
// passed but not at kLifetime itself, and once it opens it cannot open again. A near miss opens
// nothing and leaves the issued code unspent.
TEST(OneTimeCode, OpensOnceWithinItsLifetime) {
  const OneTimeCode::Clock::time_point start{seconds(1000)};
  struct Case {
    const char* what;
    seconds after;
    bool exact;  // the code as issued, or a near miss
    bool opens;
    bool then_opens;  // the code as issued, right after
  } cases[] = {
      {"at once", seconds(0), true, true, false},
      {"just before it expires", OneTimeCode::kLifetime - seconds(1), true, true, false},
      {"when it expires", OneTimeCode::kLifetime, true, false, false},
      // A wrong code spends nothing (guessing 128 bits is hopeless anyway).
      {"a near miss", seconds(0), false, false, true},
  };
  for (const Case& c : cases) {
    OneTimeCode code;
    const std::string issued = code.Issue(start);
    ASSERT_EQ(issued.size(), 32u);
    std::string given = issued;
    // Flips the last character between '0' and '1', so the given code differs from the issued one
    // in exactly one place.
    if (!c.exact) given.back() = given.back() == '0' ? '1' : '0';
    EXPECT_EQ(code.Redeem(given, start + c.after), c.opens) << c.what;
    EXPECT_EQ(code.Redeem(issued, start), c.then_opens) << c.what << ": then";
  }
}

// Before any Issue nothing opens, neither an empty string nor a console token. Each Issue replaces
// the code before it, so only the latest one opens.
TEST(OneTimeCode, NothingOpensWithoutAnIssuedCode) {
  OneTimeCode code;
  const OneTimeCode::Clock::time_point now{seconds(5)};
  EXPECT_FALSE(code.Redeem("", now));
  EXPECT_FALSE(code.Redeem(MakeConsoleToken(), now));
  const std::string first = code.Issue(now);
  const std::string second = code.Issue(now);
  EXPECT_NE(first, second);
  EXPECT_FALSE(code.Redeem(first, now)) << "a new code voids the earlier one";
  EXPECT_FALSE(code.Redeem("", now));
  EXPECT_TRUE(code.Redeem(second, now));
}

// The name must match exactly, either at the start of the header or after a ';' with or without a
// space. A prefix or a longer name does not count, and a missing cookie gives "".
TEST(CookieValue, FindsTheNamedCookie) {
  struct Case {
    const char* header;
    const char* value;
  } cases[] = {
      {"kmap_console_80=abc", "abc"},     {"a=1; kmap_console_80=abc; b=2", "abc"},
      {"a=1;kmap_console_80=abc", "abc"}, {"kmap_console_8=x; kmap_console_800=y", ""},
      {"xkmap_console_80=abc", ""},       {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CookieValue(c.header, "kmap_console_80"), c.value) << c.header;
}

}  // namespace
