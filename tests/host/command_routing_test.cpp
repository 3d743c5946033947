/*
 * Checks that the command table agrees with the handler code lists of the session and the database
 * side. The first test uses the program's real lists through the argument-free
 * CheckCommandRouting. The second passes edited copies of those lists, each with one disagreement,
 * and compares the report's error lines with the expected text.
 */
#include "host/command_routing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/db_handlers.h"
#include "protocol/command_table.h"
#include "session/session.h"

namespace {

// Ends every error line with a newline, so a failure prints them all and the report can be
// compared as one string; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(CommandRouting, TheProgramsHandlersMatchTheTable) {
  RoutingReport report = CheckCommandRouting();
  EXPECT_TRUE(report.ok()) << Joined(report.errors);
}

TEST(CommandRouting, DisagreementsAreFound) {
  // Both lambdas take the list by value, so each case edits its own copy and the real lists stay
  // as they are.
  auto without = [](std::vector<uint16_t> codes, uint16_t code) {
    codes.erase(std::remove(codes.begin(), codes.end(), code), codes.end());
    return codes;
  };
  auto with = [](std::vector<uint16_t> codes, uint16_t code) {
    codes.push_back(code);
    return codes;
  };
  const std::vector<uint16_t> session = Session::HandlerCodes(), db = DbHandlerCodes();
  const struct {
    const char* what;
    std::vector<uint16_t> session, db;
    std::string error;
    // Every case routes through the real command rows; only the handler lists differ.
    const std::vector<CommandRow>* rows = &CommandRows();
  } cases[] = {
      {"a built database row without its handler", session, without(db, 717),
       "717: built, but the database side has no handler"},
      {"a built session row without its handler", without(session, 711), db,
       "711: built, but the session has no handler"},
      {"a handler without a row", session, with(db, 9000),
       "9000: the database side has a handler but no row routes it there"},
      {"a session handler of a database row", with(session, 721), db,
       "721: the session has a handler but no row routes it there"},
  };
  for (const auto& c : cases) {
    RoutingReport report = CheckCommandRouting(*c.rows, c.session, c.db);
    // Each case expects exactly one error line, so the newline Joined adds is appended to the
    // expected text.
    EXPECT_EQ(Joined(report.errors), c.error + "\n") << c.what;
  }
}

}  // namespace
