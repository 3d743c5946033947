// The one retry rule every transaction of the database side follows.
//
// A transaction can lose through no fault of its own: a local deadlock, or,
// on a Galera cluster, a certification conflict with a transaction that
// another node committed first. Both answer deadlock (1213), at a statement
// or at the commit, and both roll the whole transaction back, so running it
// again from the start may succeed. RunTransaction does that a bounded
// number of times with a short random pause that grows with each loss, so
// two writers that collided do not collide again at the same moment.
//
// Not thread-safe (one connection); the counters are process-wide.
#pragma once
#include <cstdint>
#include <functional>

#include "db/mysql_connection.h"

inline constexpr int kTransactionRetries = 5;

// One kind of transaction: what the run log's retry lines call it
// ("<name>,deadlock,try again,<n>,<detail>"), and whether a statement the
// body expected to fail (a duplicate key it then handles) may stay behind
// in a transaction that commits.
struct TransactionKind {
  const char* name;
  std::function<std::string()> detail;
  bool body_handles_failures = false;
};

enum class TransactionEnd {
  kCommitted,
  kRefused,  // the body returned false or a statement failed (not a deadlock)
  kGaveUp,   // still losing after the last retry
  kNotStarted,
};

// Runs `body` in one transaction and commits when it returns true and no
// statement failed since the start (or, with body_handles_failures, when
// it returns true). A deadlock anywhere (the body's
// statements or the commit) rolls back and runs the body again, at most
// kTransactionRetries times. The body must start from its request each
// time: whatever it read or computed in a rolled-back run is void.
TransactionEnd RunTransaction(MysqlConnection& db, const TransactionKind& kind,
                              const std::function<bool()>& body);

// Transactions run again after a deadlock, and those that still deadlocked
// after the last retry, since the process started.
uint64_t TransactionRetryCount();
uint64_t TransactionGiveUpCount();
