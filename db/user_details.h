// The user detail records as the database keeps them: one row of
// user_detail per user, the 184-byte record (protocol/user_records.h) in a
// text form of its own.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/user_records.h"

class MysqlConnection;

// The text form: the base64 bit layout over "A-Za-z0-9_-" without fill
// (246 characters).
std::string EncodeUserDetail(const UserDetail& detail);
// Accepts 1 to 250 characters that decode to exactly 184 bytes; '_', '!',
// '*' and '+' read as 62, '=' as fill, any other non-alphanumeric as 63.
std::optional<UserDetail> DecodeUserDetail(std::string_view text);

// The stored record of `id`, when one is stored and readable. A failed
// statement is logged and reads as none.
std::optional<UserDetail> LoadUserDetail(MysqlConnection& db, int32_t id);
// Stores (inserts or replaces) the record of `id`; false when the statement fails.
bool StoreUserDetail(MysqlConnection& db, int32_t id, const UserDetail& detail);
// Every readable record by user id; rows with an id of 0 or less, or whose
// text does not decode, are skipped.
std::map<int32_t, UserDetail> LoadAllUserDetails(MysqlConnection& db);
