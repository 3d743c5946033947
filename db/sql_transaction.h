// SqlTransaction: statements that change stored data together. Started by
// the constructor; rolled back by the destructor unless a commit succeeded,
// so an early return leaves nothing half written.
//
// The connection leaves autocommit for the transaction's life rather than
// only issuing START TRANSACTION: when the server itself rolls the
// transaction back (a deadlock), the statements that follow open a new
// transaction instead of committing one by one, and the final rollback
// takes them back too. Transactions do not nest: one per handler, around
// everything it writes. Not thread-safe (one connection).
#pragma once
#include "db/mysql_connection.h"

class SqlTransaction {
 public:
  explicit SqlTransaction(MysqlConnection& db)
      : db_(db), failures_at_start_(db.failures()), open_(db.Query("SET autocommit=0")) {}
  ~SqlTransaction() {
    if (open_) End("ROLLBACK");
  }
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;

  // False when the transaction did not start.
  bool ok() const { return open_; }
  bool Commit() {
    if (!open_) return false;
    open_ = false;
    return End("COMMIT");
  }
  // Commits only when no statement on the connection failed since the
  // transaction started; otherwise rolls back. For sequences that go on
  // past a failed statement but must not keep what came before it.
  bool CommitIfNoneFailed() {
    if (!open_) return false;
    if (db_.failures() != failures_at_start_) {
      open_ = false;
      End("ROLLBACK");
      return false;
    }
    return Commit();
  }

 private:
  // Ends the transaction with `how` (a failed commit is rolled back) and
  // returns to autocommit. True when `how` succeeded.
  bool End(const char* how) {
    bool ok = db_.Query(how);
    if (!ok) db_.Query("ROLLBACK");
    db_.Query("SET autocommit=1");
    return ok;
  }

  MysqlConnection& db_;
  uint64_t failures_at_start_;
  bool open_;
};
