// The database self-test: inserts into two scratch tables for a while and
// reports how many inserts a second the server took. The console's command
// runs it on a thread of its own (db/db_handlers.h: HandleSelfTest).
#pragma once
#include <atomic>
#include <cstdint>

#include "db/mysql_connection.h"

// The 48-byte answer of command 175.
struct tagDbSelfTestResult {
  int32_t nInsertsPerSecond1;  // rows into ks_dbtest1 (names and passwords)
  int32_t nInsertsPerSecond2;  // rows into ks_dbtest2 (with a 500-1499 byte blob)
  uint8_t zero[40];
};
static_assert(sizeof(tagDbSelfTestResult) == 48, "self-test result is 48 bytes");

// Drops and creates ks_dbtest1 and ks_dbtest2, inserts into the first for
// `phase_ms`, then into the second for `phase_ms`, drops both and returns
// the attempts per second of each phase (failed inserts count too). Ends
// early, with partial figures, when `stop` turns true.
tagDbSelfTestResult RunDbSelfTest(MysqlConnection& db, uint32_t now, int phase_ms,
                                  const std::atomic<bool>& stop);
