#include "db/object_write_frame.h"

#include <mysqld_error.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "db/object_tables.h"
#include "db/sql_transaction.h"
#include "foundation/diag_log.h"

const char* const kObjectLockTableStatement =
    "create table user_obj_lock(userid bigint primary key, serial bigint not null)";

namespace {

std::atomic<uint64_t> retries{0};
std::atomic<uint64_t> give_ups{0};

std::string LockStatement(int64_t owner) {
  return SqlFormat(
      "insert into user_obj_lock(userid,serial) values(%lld,1) on duplicate key update serial=serial+1",
      (long long)owner);
}

// A short random pause before running again, longer after each deadlock,
// so two writers that deadlocked do not meet at the same moment again.
void BackOff(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  int ms = 1 + int(random() % unsigned(2 << attempt));
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

bool LockOwnerTree(MysqlConnection& db, int64_t owner) {
  if (db.Query(LockStatement(owner))) return true;
  // A missing table is no fault: the first write on a database that lacks
  // it makes it (RunOwnerTreeWrite).
  if (db.Errno() != ER_NO_SUCH_TABLE)
    WriteLog(kLogError, "ObjectTree::Lock,owner=%lld,err=%s", (long long)owner, db.Error().c_str());
  return false;
}

bool RunOwnerTreeWrite(MysqlConnection& db, int64_t owner, const std::function<bool()>& body) {
  bool table_made = false;
  for (int attempt = 0;; ++attempt) {
    const uint64_t deadlocks = db.deadlocks();
    bool committed = false, lock_table_missing = false;
    {
      SqlTransaction transaction(db);
      if (!transaction.ok()) return false;
      if (!LockOwnerTree(db, owner)) {
        lock_table_missing = db.Errno() == ER_NO_SUCH_TABLE;
      } else if (body()) {
        committed = transaction.CommitIfNoneFailed();
      }
    }
    if (committed) return true;
    if (lock_table_missing && !table_made) {
      // A database made before the lock table existed: make it (outside
      // any transaction, a create commits on its own) and start again.
      table_made = true;
      db.Query(kObjectLockTableStatement);
      --attempt;
      continue;
    }
    if (db.deadlocks() == deadlocks) return false;
    if (attempt >= kTreeWriteRetries) {
      ++give_ups;
      WriteLog(kLogError, "ObjectTree::Write,deadlock,gave up after %d tries,owner=%lld", attempt + 1,
               (long long)owner);
      return false;
    }
    ++retries;
    WriteLog(kLogError, "ObjectTree::Write,deadlock,try again,%d,owner=%lld", attempt + 1, (long long)owner);
    BackOff(attempt);
  }
}

uint64_t TreeWriteRetryCount() {
  return retries.load();
}
uint64_t TreeWriteGiveUpCount() {
  return give_ups.load();
}
