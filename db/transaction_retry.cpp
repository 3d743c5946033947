/*
 * Runs a transaction body through SqlTransaction until it commits, is refused, or keeps losing.
 * The connection's deadlock count, read before and after each attempt, tells a lost transaction
 * from a refused one. Lost attempts are retried after a random back-off, and two process-wide
 * atomic counters record retries and final give-ups.
 */
#include "db/transaction_retry.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "db/sql_transaction.h"
#include "foundation/diag_log.h"

namespace {

std::atomic<uint64_t> retries{0};
std::atomic<uint64_t> give_ups{0};

// 1..2^(attempt+1) ms: a few milliseconds at first, at most 64 ms before
// the last retry, so a lost transaction never holds its request long.
void BackOff(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  // 2 << attempt is 2^(attempt+1): attempt 0 waits 1 or 2 ms, attempt 3 waits 1 to 16 ms.
  int ms = 1 + int(random() % unsigned(2 << attempt));
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

TransactionEnd RunTransaction(MysqlConnection& db, const TransactionKind& kind,
                              const std::function<bool()>& body) {
  for (int attempt = 0;; ++attempt) {
    const uint64_t deadlocks = db.deadlocks();
    bool committed = false;
    {
      // The inner scope lets the destructor roll back before the deadlock count is read again.
      SqlTransaction transaction(db);
      if (!transaction.ok()) return TransactionEnd::kNotStarted;
      if (body())
        committed = kind.body_handles_failures ? transaction.Commit() : transaction.CommitIfNoneFailed();
    }
    if (committed) return TransactionEnd::kCommitted;
    // An unchanged deadlock count means the body or commit failed for another reason, which a
    // rerun would not change.
    if (db.deadlocks() == deadlocks) return TransactionEnd::kRefused;
    const std::string detail = kind.detail ? kind.detail() : std::string();
    // Attempts count from 0, so a kTransactionRetries of 5 allows six runs in all.
    if (attempt >= kTransactionRetries) {
      ++give_ups;
      WriteLog(kLogError, "%s,deadlock,gave up after %d tries,%s", kind.name, attempt + 1, detail.c_str());
      return TransactionEnd::kGaveUp;
    }
    ++retries;
    WriteLog(kLogError, "%s,deadlock,try again,%d,%s", kind.name, attempt + 1, detail.c_str());
    BackOff(attempt);
  }
}

uint64_t TransactionRetryCount() {
  return retries.load();
}
uint64_t TransactionGiveUpCount() {
  return give_ups.load();
}
