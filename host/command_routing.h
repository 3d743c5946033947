// The start-up check of the command table against the handlers that serve
// it: every row built for the session or the database side has its handler,
// and every handler has its row.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/command_table.h"

struct RoutingReport {
  std::vector<std::string> errors;  // one line per disagreement

  bool ok() const { return errors.empty(); }
};

// Compares the table with the codes the session and the database side serve.
RoutingReport CheckCommandRouting(const std::vector<uint16_t>& session_codes,
                                  const std::vector<uint16_t>& db_codes);
// The same for another table (`rows` in code order).
RoutingReport CheckCommandRouting(const std::vector<CommandRow>& rows,
                                  const std::vector<uint16_t>& session_codes,
                                  const std::vector<uint16_t>& db_codes);
// The same over the handlers compiled into this program.
RoutingReport CheckCommandRouting();
