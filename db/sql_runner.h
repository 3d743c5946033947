// The query operations every database command handler shares: a number or
// two from the first row, and blobs written and read through prepared
// statements. Each runs on the caller's connection; failures are logged to
// the diagnostic log with the lines operators and developers know.
#pragma once
#include <cstdint>
#include <string_view>

#include "db/mysql_connection.h"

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
int GetBlobData(MysqlConnection& db, std::string_view sql, uint8_t** out, int32_t blob_len, int64_t offset = 0);
