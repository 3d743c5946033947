#include "db/object_write_frame.h"

#include <mysqld_error.h>

#include "db/object_tables.h"
#include "db/transaction_retry.h"
#include "foundation/diag_log.h"

const char* const kObjectLockTableStatement =
    "create table user_obj_lock(userid bigint primary key, serial bigint not null)";

namespace {

std::string LockStatement(int64_t owner) {
  return SqlFormat(
      "insert into user_obj_lock(userid,serial) values(%lld,1) on duplicate key update serial=serial+1",
      (long long)owner);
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
  const TransactionKind kind{"ObjectTree::Write",
                             [owner] { return SqlFormat("owner=%lld", (long long)owner); }};
  for (bool table_made = false;;) {
    bool lock_table_missing = false;
    const TransactionEnd end = RunTransaction(db, kind, [&] {
      if (LockOwnerTree(db, owner)) return body();
      lock_table_missing = db.Errno() == ER_NO_SUCH_TABLE;
      return false;
    });
    if (end != TransactionEnd::kRefused || !lock_table_missing || table_made)
      return end == TransactionEnd::kCommitted;
    // A database made before the lock table existed: make it (outside any
    // transaction, a create commits on its own) and start again.
    table_made = true;
    db.Query(kObjectLockTableStatement);
  }
}
