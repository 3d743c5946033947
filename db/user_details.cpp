/*
 * Converts the fixed-size user detail record to and from a base64-style text and keeps one such
 * text per user in user_detail. EncodeUserDetail packs the bytes six bits at a time into kAlphabet
 * characters, and DecodeUserDetail reverses this through SextetOf and demands exactly
 * kUserDetailSize bytes. The load and store functions wrap that text in queries through SqlRows
 * and Query.
 */
#include "db/user_details.h"

#include <cstring>
#include <vector>

#include "db/mysql_connection.h"
#include "db/sql_runner.h"
#include "foundation/diag_log.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // Four symbols read as 62, and any other character, '-' included, reads as 63, so no character
  // is rejected.
  if (c == '_' || c == '!' || c == '*' || c == '+') return 62;
  return 63;
}

}  // namespace

std::string EncodeUserDetail(const UserDetail& detail) {
  std::string text;
  uint32_t bits = 0;
  int count = 0;
  // Bits gather eight at a time and leave six at a time, and count stays at most 13. Higher bits
  // of the accumulator are masked away.
  for (uint8_t byte : detail.bytes) {
    bits = bits << 8 | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += kAlphabet[(bits >> count) & 63];
    }
  }
  // Leftover bits are padded with zeros on the right: 184 bytes are 1,472 bits, giving 245 full
  // characters plus one for the last 2 bits.
  if (count > 0) text += kAlphabet[(bits << (6 - count)) & 63];
  return text;
}

std::optional<UserDetail> DecodeUserDetail(std::string_view text) {
  if (text.empty() || text.size() > 250) return std::nullopt;
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;  // fill
    bits = bits << 6 | uint32_t(SextetOf(c));
    count += 6;
    // Trailing bits short of eight are dropped, so 246 characters give 1,476 bits and exactly 184
    // bytes.
    if (count >= 8) {
      count -= 8;
      out.push_back(uint8_t(bits >> count));
    }
  }
  if (out.size() != kUserDetailSize) return std::nullopt;
  UserDetail detail;
  std::memcpy(detail.bytes, out.data(), kUserDetailSize);
  return detail;
}

std::optional<UserDetail> LoadUserDetail(MysqlConnection& db, int32_t id) {
  std::string sql = "select detail from user_detail where id=" + std::to_string(id);
  SqlRows rows(db, sql);
  if (!rows) {
    WriteLog(kLogSql, "KsDbManager::GetUserDetail,err,strSql=[%s],%s", sql.c_str(), db.Error().c_str());
    return std::nullopt;
  }
  // Only the first row is decoded; no row and undecodable text both read as none.
  for (const SqlRow& row : rows) return DecodeUserDetail(row.Str(0));
  return std::nullopt;
}

bool StoreUserDetail(MysqlConnection& db, int32_t id, const UserDetail& detail) {
  std::string text = EncodeUserDetail(detail);  // its alphabet needs no escaping
  // Replaces an existing row only when id hits a unique key of user_detail; otherwise the
  // statement inserts a new row.
  return db.Query("insert into user_detail(id,detail) values (" + std::to_string(id) + ",'" + text +
                  "') ON DUPLICATE KEY UPDATE detail='" + text + "'");
}

std::map<int32_t, UserDetail> LoadAllUserDetails(MysqlConnection& db) {
  std::map<int32_t, UserDetail> details;
  const char* sql = "select id,detail from user_detail";
  SqlRows rows(db, sql);
  if (!rows) {
    WriteLog(kLogSql, "KsDbManager::GetUserDetail,err,strSql=[%s],%s", sql, db.Error().c_str());
    return details;
  }
  for (const SqlRow& row : rows) {
    int32_t id = row.Int(0);
    auto detail = DecodeUserDetail(row.Str(1));
    // When ids repeat, the last row read wins.
    if (id > 0 && detail) details[id] = *detail;
  }
  return details;
}
