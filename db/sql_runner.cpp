/*
 * Wraps the MySQL C client for the database handlers. Single-value queries go through RunForRow,
 * whose Result frees the stored result whenever it leaves scope. SqlRows keeps its stored result
 * until its destructor, and its iterator fetches rows one at a time into SqlRow views. Blob writes
 * and reads use prepared statements owned by Stmt, so every early return closes the statement. The
 * public blob functions wrap SaveBlob and ReadBlob and report failures to the connection through
 * CountFailure.
 */
#include "db/sql_runner.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/alloc.h"
#include "foundation/diag_log.h"

namespace {

constexpr int kMysqlTypeBlob = 252;        // MYSQL_TYPE_BLOB
constexpr int kMysqlTypeMediumBlob = 250;  // MYSQL_TYPE_MEDIUM_BLOB

// Lets a unique_ptr free a stored result on every return path of RunForRow and the row helpers.
struct ResultDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using Result = std::unique_ptr<MYSQL_RES, ResultDeleter>;

struct StmtDeleter {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using Stmt = std::unique_ptr<MYSQL_STMT, StmtDeleter>;

// Runs `sql` and returns its stored result, or null after logging `tag`.
Result RunForRow(MysqlConnection& db, std::string_view sql, const char* tag) {
  // A failed Query is only logged here; CountFailure is called below only when the store fails.
  if (!db.Query(sql)) {
    WriteLog(kLogError, "%s,err=%s", tag, db.Error().c_str());
    return nullptr;
  }
  // mysql_store_result returns null both for a statement with no result set and for a store error,
  // so callers read either case as a failure.
  Result result(mysql_store_result(db.handle()));
  if (!result) {
    db.CountFailure();
    WriteLog(kLogError, "%s,err=%s", tag, db.Error().c_str());
  }
  return result;
}

// Reads leading decimal digits as strtoll does: "42abc" gives 42, "abc" gives 0, and a NULL column
// gives 0.
int64_t Decimal(const char* text) {
  return text ? strtoll(text, nullptr, 10) : 0;
}

}  // namespace

std::string SqlRow::Str(unsigned column, size_t max) const {
  const char* text = Text(column);
  // Building a std::string from the C string drops every byte after an embedded zero; substr then
  // cuts the text, so "abcdef" with max 3 gives "abc".
  return text ? std::string(text).substr(0, max) : std::string();
}

int64_t SqlRow::Int64(unsigned column) const {
  return Decimal(Text(column));
}

std::string_view SqlRow::Bytes(unsigned column) const {
  const char* text = Text(column);
  if (!text) return {};
  // With the lengths from mysql_fetch_lengths, the view covers the column's full byte count, zeros
  // included; without them it stops at the first zero byte. Text returns null past columns_, so
  // lengths_ is only indexed within range.
  return lengths_ ? std::string_view(text, lengths_[column]) : std::string_view(text);
}

// ok_ records only that the statement ran. result_ stays null when there is no result set, and
// begin() then returns the end iterator.
SqlRows::SqlRows(MysqlConnection& db, std::string_view sql) {
  ok_ = db.Query(sql);
  if (ok_) result_ = mysql_store_result(db.handle());
}

SqlRows::~SqlRows() {
  if (result_) mysql_free_result(result_);
}

// Each call takes the next row of the shared result. When the rows run out, rows_ becomes null,
// which makes the iterator compare equal to end().
void SqlRows::iterator::Fetch() {
  if (!rows_) return;
  MYSQL_ROW row = mysql_fetch_row(rows_->result_);
  if (!row) {
    rows_ = nullptr;
    row_ = SqlRow();
    return;
  }
  // The lengths belong to the current row, so a SqlRow is valid only until the next Fetch.
  row_ = SqlRow(row, mysql_num_fields(rows_->result_), mysql_fetch_lengths(rows_->result_));
}

int64_t DoAndGetSqlRowNum64(MysqlConnection& db, std::string_view sql) {
  Result result = RunForRow(db, sql, "DoAndGetSqlRowNum64");
  // -1 marks a failed statement, while a result without rows gives 0, so a count of 0 and an empty
  // result read alike.
  if (!result) return -1;
  MYSQL_ROW row = mysql_fetch_row(result.get());
  return row ? Decimal(row[0]) : 0;
}

int32_t DoAndGetSqlRowNum(MysqlConnection& db, std::string_view sql) {
  // The cast keeps the low 32 bits, so -1 stays -1.
  return static_cast<int32_t>(DoAndGetSqlRowNum64(db, sql));
}

bool DoAndGetSqlTowValue(MysqlConnection& db, std::string_view sql, int64_t* first, int64_t* second) {
  *first = 0;
  // Outputs are zeroed before the query, so every false return leaves them at 0.
  if (second) *second = 0;
  Result result = RunForRow(db, sql, "DoAndGetSqlTowValue");
  if (!result) return false;
  MYSQL_ROW row = mysql_fetch_row(result.get());
  if (!row) return false;
  *first = Decimal(row[0]);
  // A one-column result leaves *second at 0 instead of reading past the row.
  if (second && mysql_num_fields(result.get()) > 1) *second = Decimal(row[1]);
  return true;
}

namespace {

// `*error` takes the failed statement's error number (0 when it failed
// before reaching the server).
int SaveBlob(MysqlConnection& db, std::string_view sql, const void* data, size_t length, unsigned* error) {
  // Checked before any statement is made. The limit of 8,192,000 bytes is ten pieces of 819,200,
  // so the loop below sends at most ten pieces.
  if (length > kBlobMaxBytes) {
    WriteLog(kLogError, "CDbSrv::SaveBlobOpt,blob too long,%zu", length);
    return -1;
  }
  Stmt stmt(db.handle() ? mysql_stmt_init(db.handle()) : nullptr);
  if (!stmt) {
    WriteLog(kLogError, "CDbSrv::SaveBlobOpt,mysql_stmt_init(), out of memory");
    return -1;
  }
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    WriteLog(kLogError, "CDbSrv::SaveBlobOpt,mysql_stmt_prepare() failed ,%s", mysql_stmt_error(stmt.get()));
    return -1;
  }
  unsigned long count = mysql_stmt_param_count(stmt.get());
  // The single bind below fills only parameter 0, so any other placeholder count is refused before
  // binding.
  if (count != 1) {
    WriteLog(kLogError, "CDbSrv::SaveBlobOpt,param_count != 1,%d", int(count));
    return -1;
  }
  // Example: 1,024,000 bytes go in one bound buffer, while 1,024,001 bytes go as two pieces of
  // 819,200 and 204,801.
  bool pieces = length > kBlobSinglePieceMax;
  MYSQL_BIND bind;
  std::memset(&bind, 0, sizeof bind);
  // In piece mode the bound buffer is empty and the data arrives through
  // mysql_stmt_send_long_data. bind.length points at bound_length, so it must live until execute.
  unsigned long bound_length = pieces ? 0 : length;
  bind.buffer_type = static_cast<enum_field_types>(kMysqlTypeBlob);
  bind.buffer = pieces ? nullptr : const_cast<void*>(data);
  bind.buffer_length = bound_length;
  bind.length = &bound_length;
  if (mysql_stmt_bind_param(stmt.get(), &bind) != 0) {
    WriteLog(kLogError, "CDbSrv::SaveBlobOpt,mysql_stmt_bind_param err,%s", mysql_stmt_error(stmt.get()));
    return -1;
  }
  // Runs only when pieces is set. Each call appends to parameter 0 on the server before execute.
  for (size_t sent = 0; pieces && sent < length; sent += kBlobPieceSize) {
    size_t piece = std::min(kBlobPieceSize, length - sent);
    if (mysql_stmt_send_long_data(stmt.get(), 0, static_cast<const char*>(data) + sent, piece) != 0) {
      WriteLog(kLogError, "CDbSrv::SaveBlobOpt,mysql_stmt_send_long_data err,%s",
               mysql_stmt_error(stmt.get()));
      return -1;
    }
  }
  // Only an execute failure sets *error; every earlier refusal leaves it at the caller's 0.
  if (mysql_stmt_execute(stmt.get()) != 0) {
    *error = mysql_stmt_errno(stmt.get());
    WriteLog(kLogError, "CDbSrv::SaveBlobOpt,mysql_stmt_execute err,%s", mysql_stmt_error(stmt.get()));
    return -1;
  }
  return 0;
}

// As GetBlobData; `*no_row` tells a statement that ran and found no row
// (not a failure of the statement) from the other failures.
int ReadBlob(MysqlConnection& db, std::string_view sql, uint8_t** out, int32_t blob_len, int64_t offset,
             bool* no_row, unsigned* error) {
  *out = nullptr;
  *no_row = false;
  Stmt stmt(db.handle() ? mysql_stmt_init(db.handle()) : nullptr);
  if (!stmt) {
    WriteLog(kLogError, "CDbSrv::GetBlobData,mysql_stmt_init(), out of memory");
    return -1;
  }
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    WriteLog(kLogError, "CDbSrv::GetBlobData,mysql_stmt_prepare() failed ,%s", mysql_stmt_error(stmt.get()));
    return -1;
  }
  if (mysql_stmt_execute(stmt.get()) != 0) {
    *error = mysql_stmt_errno(stmt.get());
    WriteLog(kLogError, "DbAgent::GetBlobData,mysql_stmt_execute err,%s", mysql_stmt_error(stmt.get()));
    return -1;
  }
  // Storing the result on the client lets mysql_stmt_fetch_column read the column again at an
  // offset.
  if (mysql_stmt_store_result(stmt.get()) != 0) {
    WriteLog(kLogError, "CDbSrv::GetBlobData,mysql_stmt_store_result() failed ,%s",
             mysql_stmt_error(stmt.get()));
    return -1;
  }
  // The length is checked only after the statement ran. Out of range, it returns -1 with no_row
  // still false, so GetBlobData counts it as a failure.
  if (blob_len < 1 || blob_len > kBlobReadMax) {
    WriteLog(kLogError, "CDbSrv::GetBlobData err,nBlobLen=%d", blob_len);
    return -1;
  }
  // The 64 spare zeroed bytes after blob_len are never written by the fetch, so the buffer stays
  // zero-terminated even when the column fills all blob_len bytes.
  auto* buffer = static_cast<uint8_t*>(KmCalloc(size_t(blob_len) + 64));
  if (!buffer) {
    WriteLog(kLogError, "CDbSrv::GetBlobData,KmMalloc failed,%d", blob_len);
    return -1;
  }
  MYSQL_BIND bind;
  std::memset(&bind, 0, sizeof bind);
  unsigned long got = 0;
  bind.buffer_type = static_cast<enum_field_types>(kMysqlTypeMediumBlob);
  bind.buffer = buffer;
  bind.buffer_length = unsigned(blob_len);
  bind.length = &got;
  if (mysql_stmt_bind_result(stmt.get(), &bind) != 0) {
    WriteLog(kLogError, "CDbSrv::GetBlobData,mysql_stmt_bind_param err,%s", mysql_stmt_error(stmt.get()));
    KmFree(buffer);
    return -1;
  }
  int fetched = mysql_stmt_fetch(stmt.get());
  *no_row = fetched == MYSQL_NO_DATA;
  // MYSQL_DATA_TRUNCATED counts as success: a column longer than blob_len fills the buffer with
  // its first blob_len bytes.
  bool ok = fetched == 0 || fetched == MYSQL_DATA_TRUNCATED;
  // With an offset, the column is fetched again from that byte into the same buffer. For example,
  // offset 1,000 of a 5,000-byte column puts byte 1,000 at buffer[0].
  if (ok && offset > 0)
    ok = mysql_stmt_fetch_column(stmt.get(), &bind, 0, static_cast<unsigned long>(offset)) == 0;
  // An empty result also ends here, returning -1 with *no_row set.
  if (!ok) {
    KmFree(buffer);
    return -1;
  }
  *out = buffer;
  return 0;
}

}  // namespace

int SaveBlobOpt(MysqlConnection& db, std::string_view sql, const void* data, size_t length) {
  unsigned error = 0;
  int result = SaveBlob(db, sql, data, length, &error);
  // Every failure counts once, including refusals made before the statement reached the server.
  if (result != 0) db.CountFailure(error);
  return result;
}

int GetBlobData(MysqlConnection& db, std::string_view sql, uint8_t** out, int32_t blob_len, int64_t offset) {
  bool no_row = false;
  unsigned error = 0;
  int result = ReadBlob(db, sql, out, blob_len, offset, &no_row, &error);
  // A SELECT that ran but found no row returns -1 without counting as a connection failure.
  if (result != 0 && !no_row) db.CountFailure(error);
  return result;
}
