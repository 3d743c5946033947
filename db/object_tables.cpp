/*
 * Builds statement text from printf formats and holds the statements that create the shared object
 * tables and their indexes. It also supplies what the object handlers need around those tables:
 * name escaping, copying names into fixed 100-byte fields, the member-list checksum and parser,
 * and drawing unused object ids.
 */
#include "db/object_tables.h"

#include <cstdarg>
#include <cstring>

#include "crypto/checksum31.h"
#include "crypto/random_id.h"
#include "foundation/diag_log.h"

std::string SqlFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // vsnprintf consumes a va_list, so the sizing pass runs on a copy and the real write runs on the
  // original.
  va_copy(copy, args);
  int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A format error, which gives a negative length, yields an empty string.
  std::string text(length > 0 ? size_t(length) : 0, '\0');
  // Passing size()+1 lets vsnprintf write its terminator into the slot std::string keeps after the
  // text.
  if (length > 0) vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

const std::vector<std::string>& ObjectTableStatements() {
  // The runs of tabs inside the two create statements are part of their text.
  auto tabs = [](int n) { return std::string(size_t(n), '\t'); };
  // Built once on the first call and reused by every later call.
  static const std::vector<std::string> statements = {
      SqlFormat("create table user_obj_group_%lld (userid bigint not null, uoid bigint not null, ",
                kObjTableSuffix) +
          tabs(14) +
          "uoparentid bigint not null, savemerge int not null, shareflag int not null, childcnt int not "
          "null, " +
          tabs(22) +
          "allcnt int not null, allsize int not null, macid bigint not null, mtime int unsigned not null, "
          "childtime "
          "int unsigned not null, " +
          tabs(30) +
          "name char(100) not null, md5 int not null, datalen int not null, data mediumblob not null, "
          "primary key(userid,uoid))",
      SqlFormat("create index idx_uobj_group_uops on user_obj_group_%lld (userid,uoparentid,shareflag)",
                kObjTableSuffix),
      SqlFormat("create table user_obj_%lld (userid bigint not null, uoid bigint not null, uoparentid bigint "
                "not null, ",
                kObjTableSuffix) +
          tabs(14) +
          "delflag int not null, cryptflag int not null, type int not null, mtime int unsigned not null, "
          "name char(100) not null, " +
          tabs(22) +
          "md5 int not null, datalen int not null, data mediumblob not null, primary key(userid,uoid))",
      SqlFormat("create index idx_uobj_uop on user_obj_%lld (userid,uoparentid)", kObjTableSuffix),
      SqlFormat("create index idx_uobj_un on user_obj_%lld (userid,name)", kObjTableSuffix),
      SqlFormat("create index idx_uobj_ud on user_obj_%lld (userid,delflag)", kObjTableSuffix),
  };
  return statements;
}

void CreateObjectTables(MysqlConnection& db) {
  for (const std::string& statement : ObjectTableStatements()) db.Query(statement);
}

std::string SqlName(MysqlConnection& db, const char* field, size_t size) {
  // strnlen stops at the field size or kObjNameMax, whichever is smaller, so a field with no
  // terminator is not read past its end.
  return db.Escape(std::string(field, strnlen(field, std::min(size, kObjNameMax))));
}

void CopyObjName(char (&field)[100], const std::string& text) {
  // Zeroing the whole field first leaves the bytes after the copied text as terminators.
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), kObjNameMax));
}

uint32_t ListChecksum(std::span<const tagGroupItem> items) {
  if (items.empty()) return 0;
  // Zero-filled so bytes 13 to 15 of each 16-byte entry stay 0; for example, two entries give 32
  // bytes.
  std::vector<uint8_t> bytes(items.size() * 16, 0);
  for (size_t i = 0; i < items.size(); ++i) {
    uint8_t* out = &bytes[i * 16];
    std::memcpy(out, &items[i].id, 8);
    std::memcpy(out + 8, &items[i].md5, 4);
    out[12] = items[i].kind;
  }
  return Checksum31(bytes.data(), bytes.size());
}

std::vector<tagGroupItem> ParseMemberList(const uint8_t* bytes, size_t length) {
  // Bytes after the last whole entry are ignored.
  std::vector<tagGroupItem> items(length / sizeof(tagGroupItem));
  if (!items.empty()) std::memcpy(items.data(), bytes, items.size() * sizeof(tagGroupItem));
  return items;
}

int64_t AllocObjectId(MysqlConnection& db, int64_t owner) {
  constexpr int kTries = 10;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // The offset is added as unsigned, so a large draw wraps instead of overflowing a signed
    // value.
    int64_t id = static_cast<int64_t>(static_cast<uint64_t>(NextRandomId()) + uint64_t(kFirstObjectId));
    std::string sql = SqlFormat("select 1 from user_obj_%lld where userid=%lld and uoid=%lld",
                                kObjTableSuffix, (long long)owner, (long long)id);
    if (!db.Query(sql)) {
      WriteLog(kLogError, "DoAndGetSqlRowNum64,err=%s", db.Error().c_str());
      // When the check query fails, the drawn id is returned without being checked.
      return id;
    }
    MYSQL_RES* result = mysql_store_result(db.handle());
    MYSQL_ROW row = result ? mysql_fetch_row(result) : nullptr;
    // Only a first column that reads exactly "1" counts as a collision; any other result returns
    // the id.
    bool taken = row && row[0] && std::strcmp(row[0], "1") == 0;
    if (result) mysql_free_result(result);
    if (!taken) return id;
    WriteLog(kLogError, "CDbShare::GetUserObjKeyId,nTry=%d, sql=%s", attempt, sql.c_str());
  }
  WriteLog(kLogError, "CDbShare::GetUserObjKeyId,Error,nTry=10");
  return 0;
}
