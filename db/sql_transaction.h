// SqlTransaction: statements that change stored data together. Started by
// the constructor; rolled back by the destructor unless Commit succeeded,
// so an early return leaves nothing half written. Not thread-safe (one
// connection).
#pragma once
#include "db/mysql_connection.h"

class SqlTransaction {
 public:
  explicit SqlTransaction(MysqlConnection& db) : db_(db), open_(db.Query("START TRANSACTION")) {}
  ~SqlTransaction() {
    if (open_) db_.Query("ROLLBACK");
  }
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;

  // False when the transaction did not start.
  bool ok() const { return open_; }
  bool Commit() {
    if (!open_) return false;
    open_ = false;
    return db_.Query("COMMIT");
  }

 private:
  MysqlConnection& db_;
  bool open_;
};
