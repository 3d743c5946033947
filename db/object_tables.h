// The object store's two tables (user_obj_0, user_obj_group_0), shared by
// all owners and told apart by userid, and what every statement on them
// needs: the creation statements, id drawing, the list checksum, and the
// rule for 32-bit checksums in signed columns.
//
// Checksums travel as unsigned 32-bit values but live in signed `int`
// columns. Under MariaDB's strict mode an unsigned value at or above 2^31
// would fail (and be clamped without it), so the same 32 bits are written
// as a signed number (Md5Sql) and read back as unsigned (Md5FromSql): the
// wire values never change. Times live in `int unsigned` columns and are
// written as unsigned.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/mysql_connection.h"
#include "protocol/object_records.h"

// The suffix of the table names; always 0.
constexpr long long kObjTableSuffix = 0;

// printf into a string (statements are built from formats).
std::string SqlFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The statements that create the tables and their four indexes, in order.
const std::vector<std::string>& ObjectTableStatements();
// Runs them all; their results are ignored (a table that exists stays).
void CreateObjectTables(MysqlConnection& db);

// A checksum as a statement writes it into a signed column.
inline int Md5Sql(uint32_t md5) {
  return static_cast<int32_t>(md5);
}
// A checksum column's value as the wire carries it.
inline uint32_t Md5FromSql(int64_t value) {
  return static_cast<uint32_t>(value);
}

// A name from a record, cut to 99 bytes at its terminator, escaped for a
// statement's single quotes.
std::string SqlName(MysqlConnection& db, const char* field, size_t size);
// Copies `text` into a fixed name field, at most 99 bytes, zero-terminated.
void CopyObjName(char (&field)[100], const std::string& text);

// The list checksum of a member list: Checksum31 over 16 bytes per entry
// (id, checksum, kind, three zeros); 0 for an empty list.
uint32_t ListChecksum(std::span<const tagGroupItem> items);
// The whole entries of `length` bytes of a member list.
std::vector<tagGroupItem> ParseMemberList(const uint8_t* bytes, size_t length);

// Draws a new object or group id (at least 1000) that no object of the
// owner uses; 0 after ten collisions.
int64_t AllocObjectId(MysqlConnection& db, int64_t owner);
