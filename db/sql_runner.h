// The query operations every database command handler shares: the rows of
// a statement, a number or two from the first row, and blobs written and
// read through prepared statements. Each runs on the caller's connection;
// failures are logged to the diagnostic log with the lines operators and
// developers know (SqlRows leaves the logging to its caller).
#pragma once
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "db/mysql_connection.h"

// One row of a result, valid until the next row is fetched. Columns are
// counted from 0; a NULL column reads as null text, "" or 0.
class SqlRow {
 public:
  SqlRow() = default;
  SqlRow(MYSQL_ROW row, unsigned columns, const unsigned long* lengths = nullptr)
      : row_(row), columns_(columns), lengths_(lengths) {}

  const char* Text(unsigned column) const { return column < columns_ ? row_[column] : nullptr; }
  // The text, cut to at most `max` bytes.
  std::string Str(unsigned column, size_t max = std::string::npos) const;
  int64_t Int64(unsigned column) const;
  int32_t Int(unsigned column) const { return static_cast<int32_t>(Int64(column)); }
  // The column's bytes, zeros included (a blob); empty for NULL.
  std::string_view Bytes(unsigned column) const;

 private:
  MYSQL_ROW row_ = nullptr;
  unsigned columns_ = 0;
  const unsigned long* lengths_ = nullptr;
};

// Runs a statement and walks its stored rows: query, store, fetch and free
// in one object, so no result is ever left unfreed.
//
//   SqlRows rows(db, "select id,name from ugroup");
//   if (!rows) WriteLog(kLogError, "...,failed(%s)", db.Error().c_str());
//   for (const SqlRow& row : rows) use(row.Int(0), row.Str(1));
//
// A statement that succeeds without a result set (or whose result cannot be
// stored) walks no rows. The rows can be walked once. Not thread-safe, like
// the connection.
class SqlRows {
 public:
  SqlRows(MysqlConnection& db, std::string_view sql);
  ~SqlRows();
  SqlRows(const SqlRows&) = delete;
  SqlRows& operator=(const SqlRows&) = delete;

  // True when the statement ran.
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = SqlRow;
    using difference_type = std::ptrdiff_t;
    using pointer = const SqlRow*;
    using reference = const SqlRow&;

    iterator() = default;
    explicit iterator(SqlRows* rows) : rows_(rows) { Fetch(); }
    const SqlRow& operator*() const { return row_; }
    const SqlRow* operator->() const { return &row_; }
    iterator& operator++() {
      Fetch();
      return *this;
    }
    void operator++(int) { Fetch(); }
    bool operator==(const iterator& other) const { return rows_ == other.rows_; }

   private:
    void Fetch();
    SqlRows* rows_ = nullptr;  // null at the end
    SqlRow row_;
  };
  iterator begin() { return iterator(result_ ? this : nullptr); }
  iterator end() { return iterator(); }

 private:
  MYSQL_RES* result_ = nullptr;
  bool ok_ = false;
};

// One piece of a long blob, and the most pieces one statement may carry.
constexpr size_t kBlobSinglePieceMax = 1024000;
constexpr size_t kBlobPieceSize = 819200;
constexpr size_t kBlobMaxPieces = 10;
constexpr size_t kBlobMaxBytes = kBlobPieceSize * kBlobMaxPieces;  // 8,192,000
constexpr int32_t kBlobReadMax = 6291456;

// The first column of the first row as a signed 64-bit number; 0 without a
// row or for NULL; -1 when the statement fails.
int64_t DoAndGetSqlRowNum64(MysqlConnection& db, std::string_view sql);
// The same value cut to 32 bits.
int32_t DoAndGetSqlRowNum(MysqlConnection& db, std::string_view sql);

// Columns 1 and (when `second` is given) 2 of the first row; false when the
// statement fails or returns no row. Outputs are 0 unless set.
bool DoAndGetSqlTowValue(MysqlConnection& db, std::string_view sql, int64_t* first, int64_t* second);

// Runs an INSERT or UPDATE holding exactly one '?' with `data` as its blob.
// Up to 1,024,000 bytes go in one piece, longer data in pieces of 819,200
// bytes; data beyond ten pieces is refused (nothing is stored cut).
// 0 on success, -1 on failure.
int SaveBlobOpt(MysqlConnection& db, std::string_view sql, const void* data, size_t length);

// Runs a SELECT whose first column is a blob of `blob_len` bytes (1 to
// 6,291,456) and hands back a zeroed buffer of blob_len + 64 bytes holding it
// (from byte `offset` of the column when offset > 0). The caller frees it
// with KmFree. 0 on success, -1 on failure (and *out is null).
int GetBlobData(MysqlConnection& db, std::string_view sql, uint8_t** out, int32_t blob_len,
                int64_t offset = 0);
