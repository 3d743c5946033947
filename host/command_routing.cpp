/*
 * Cross-checks the command table against the session's and the database side's handler code lists,
 * in both directions. Every mismatch is collected as one message rather than stopping at the
 * first. A row's `runs` value decides which sides must serve it. Any value but kDatabase needs a
 * session handler. kDatabase and kSessionAndDatabase need a database handler.
 */
#include "host/command_routing.h"

#include <algorithm>

#include "db/db_handlers.h"
#include "protocol/command_table.h"
#include "session/session.h"

namespace {

bool Has(const std::vector<uint16_t>& codes, uint16_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Every `runs` value except kDatabase counts as session-served, so kSessionAndDatabase needs
// handlers on both sides.
bool ServedBySession(Runs runs) {
  return runs != Runs::kDatabase;
}
bool ServedByDatabase(Runs runs) {
  return runs == Runs::kDatabase || runs == Runs::kSessionAndDatabase;
}

// A row and one side that serves it (or should): what is wrong, if anything.
void CheckSide(const CommandRow& row, bool side_serves, bool has_handler, const char* side,
               RoutingReport* report) {
  // Only the missing-handler direction is checked here; a handler without a row is caught by the
  // loops over the code lists.
  if (side_serves && !has_handler)
    report->errors.push_back(std::to_string(row.code) + ": built, but the " + side + " has no handler");
}

}  // namespace

RoutingReport CheckCommandRouting(const std::vector<uint16_t>& session_codes,
                                  const std::vector<uint16_t>& db_codes) {
  return CheckCommandRouting(CommandRows(), session_codes, db_codes);
}

RoutingReport CheckCommandRouting(const std::vector<CommandRow>& rows,
                                  const std::vector<uint16_t>& session_codes,
                                  const std::vector<uint16_t>& db_codes) {
  // A binary search that needs `rows` sorted by code. With unsorted rows it can miss existing
  // codes and report false errors.
  auto find = [&rows](uint16_t code) -> const CommandRow* {
    auto it = std::lower_bound(rows.begin(), rows.end(), code,
                               [](const CommandRow& row, uint16_t c) { return row.code < c; });
    return it != rows.end() && it->code == code ? &*it : nullptr;
  };
  RoutingReport report;
  for (const CommandRow& row : rows) {
    CheckSide(row, ServedBySession(row.runs), Has(session_codes, row.code), "session", &report);
    CheckSide(row, ServedByDatabase(row.runs), Has(db_codes, row.code), "database side", &report);
  }
  // For example, code 7 with a row of kDatabase that also appears in session_codes gives "7: the
  // session has a handler but no row routes it there". A code listed twice and unrouted is
  // reported twice.
  for (uint16_t code : session_codes) {
    const CommandRow* row = find(code);
    if (!row || !ServedBySession(row->runs))
      report.errors.push_back(std::to_string(code) +
                              ": the session has a handler but no row routes it there");
  }
  for (uint16_t code : db_codes) {
    const CommandRow* row = find(code);
    if (!row || !ServedByDatabase(row->runs))
      report.errors.push_back(std::to_string(code) +
                              ": the database side has a handler but no row routes it there");
  }
  return report;
}

// Uses the handler lists compiled into the program against the built-in table.
RoutingReport CheckCommandRouting() {
  return CheckCommandRouting(Session::HandlerCodes(), DbHandlerCodes());
}
