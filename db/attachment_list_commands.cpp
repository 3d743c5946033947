// Users' attachment lists: reading one (363), adding or renaming an entry
// (365) and removing entries (367).
//
// An entry references a completely uploaded file; the file's reference
// count and the owner's totals (user_atta_info, shown in the usage
// figures) change in the same transaction as the list, so they always
// match the list. Another owner's list needs that owner's attachment grant:
// bit 0 to read, bit 2 to add, bit 3 to remove.
#include <cstring>
#include <string>
#include <vector>

#include "db/db_handlers.h"
#include "db/object_request.h"
#include "db/object_tables.h"
#include "db/sql_runner.h"
#include "db/transaction_retry.h"
#include "foundation/diag_log.h"
#include "net/packet_header.h"
#include "protocol/attachment_records.h"
#include "protocol/command_codes.h"

namespace {

using ll = long long;

constexpr uint8_t kFlagsCompressed = kFlagEnciphered | kFlagCompressed;
constexpr unsigned kErrDupEntry = 1062;  // ER_DUP_ENTRY

// The requester's rights on `owner`'s attachments.
int32_t AttaRights(MysqlConnection& db, const DbRequest& r, int64_t owner) {
  return owner == r.my_id ? kShareAll : AttaShareFlag(db, owner, r.my_id);
}

// A fixed text field cut to `max` bytes, escaped for a statement.
std::string SqlField(MysqlConnection& db, const char* field, size_t size, size_t max) {
  return db.Escape(std::string(field, strnlen(field, std::min(size, max))));
}

void CopyField(char* field, size_t size, const std::string& text, size_t max) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), max));
}

// The entry `item` (a new one, or new names and time for a listed one) and
// what it changes elsewhere, in one transaction.
int32_t WriteListEntry(MysqlConnection& db, int64_t owner, const tagAttaItem& item, int32_t datalen,
                       uint32_t now) {
  const std::string name = SqlName(db, item.name, sizeof item.name);
  const std::string ext = SqlField(db, item.extname, sizeof item.extname, kAttaExtMax);
  // Client times use all 32 bits; the column is signed.
  const int mtime = int32_t(item.mtime);
  // Runs again from the start when it loses a deadlock or a cluster's
  // certification conflict; the outcome is that of the run that ended it.
  int32_t outcome = kAttaListFailed;
  const TransactionEnd end = RunTransaction(db, {"CDbShare::CmdSetObjAttaList", nullptr, true}, [&] {
    outcome = kAttaListFailed;
    const bool added =
        db.Query(SqlFormat("insert into user_atta(userid,oid,mtime,name,extname,datalen) "
                           "values(%lld,%lld,%d,'%s','%s',%d)",
                           ll(owner), ll(item.oid), mtime, name.c_str(), ext.c_str(), datalen));
    if (added) {
      // The file may have gone since it was checked; then nothing is listed.
      if (!db.Query(SqlFormat("update obj_atta set lasttime=%u,ref=ref+1 where oid=%lld and rcvok=1", now,
                              ll(item.oid))))
        return false;
      if (mysql_affected_rows(db.handle()) != 1) {
        outcome = kAttaListIncomplete;
        return false;
      }
      return db.Query(
          SqlFormat("insert into user_atta_info(userid,atta_cnt,atta_size) values(%lld,1,%d) ON "
                    "DUPLICATE KEY UPDATE atta_cnt=atta_cnt+1,atta_size=atta_size+%d",
                    ll(owner), datalen, datalen));
    }
    if (db.Errno() != kErrDupEntry) return false;
    // Listed already: a rename, counted once.
    return db.Query(SqlFormat(
               "update user_atta set mtime=%d,name='%s',extname='%s' where userid=%lld and oid=%lld", mtime,
               name.c_str(), ext.c_str(), ll(owner), ll(item.oid))) &&
           db.Query(SqlFormat("update obj_atta set lasttime=%u where oid=%lld", now, ll(item.oid)));
  });
  if (end == TransactionEnd::kCommitted) return kAttaListDone;
  if (outcome == kAttaListIncomplete) return kAttaListIncomplete;
  WriteLog(kLogError, "CDbShare::CmdSetObjAttaList::CMD_SET_OBJ_ATTA_LIST Error,MYSQL_QUERY,%s",
           db.Error().c_str());
  return kAttaListFailed;
}

// Removes the listed oids of the owner's list and recounts the totals, in
// one transaction. False when a statement fails (nothing changes).
bool RemoveListEntries(MysqlConnection& db, int64_t owner, const std::vector<int64_t>& oids, uint32_t now) {
  const std::string requested = IdListText(oids);
  return RunTransaction(db, {"CDbShare::DelObjAttaList", nullptr}, [&] {
           std::vector<int64_t> held;
           {
             // Locked, so that a removal on the other thread cannot count a reference twice.
             SqlRows rows(db,
                          SqlFormat("select oid from user_atta where userid=%lld and oid in %s for update",
                                    ll(owner), requested.c_str()));
             if (!rows) return false;
             for (const SqlRow& row : rows) held.push_back(row.Int64(0));
           }
           if (held.empty()) return true;
           const std::string in = IdListText(held);
           int64_t count = 0, size = 0;
           return db.Query(SqlFormat("update obj_atta set ref=ref-1,lasttime=%u where oid in %s", now,
                                     in.c_str())) &&
                  db.Query(SqlFormat("delete from user_atta where userid=%lld and oid in %s", ll(owner),
                                     in.c_str())) &&
                  DoAndGetSqlTowValue(
                      db,
                      SqlFormat("select count(datalen),sum(datalen) from user_atta where userid=%lld",
                                ll(owner)),
                      &count, &size) &&
                  db.Query(SqlFormat("update user_atta_info set atta_cnt=%d,atta_size=%d where userid=%lld",
                                     int(count), int(size), ll(owner)));
         }) == TransactionEnd::kCommitted;
}

}  // namespace

DbReply HandleGetAttaList(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const int64_t owner = OwnerOrUser(PayloadAt<int64_t>(r, 0), r);
  DbReply reply;
  if ((AttaRights(db, r, owner) & kShareRead) == 0) {
    reply.Add(CMD_GET_OBJ_ATTA_LIST_REPLY, kFlagsCompressed, 0);
    return reply;
  }
  SqlRows rows(
      db, SqlFormat("select oid,mtime,name,extname,datalen from user_atta where userid=%lld", ll(owner)));
  if (!rows) {
    WriteLog(kLogError, "CDbShare::CmdGtObjAttaList::CMD_GET_OBJ_ATTA_LIST Error,MYSQL_QUERY,%s",
             db.Error().c_str());
    return {};
  }
  std::vector<tagAttaItem> items;
  for (const SqlRow& row : rows) {
    tagAttaItem item{};
    item.oid = row.Int64(0);
    item.mtime = uint32_t(row.Int64(1));
    CopyField(item.name, sizeof item.name, row.Str(2), kAttaNameMax);
    CopyField(item.extname, sizeof item.extname, row.Str(3), kAttaExtMax);
    item.datalen = row.Int(4);
    items.push_back(item);
  }
  reply.Add(CMD_GET_OBJ_ATTA_LIST_REPLY, kFlagsCompressed, 1, items.data(),
            items.size() * sizeof(tagAttaItem));
  return reply;
}

// A request shorter than one entry is refused without a reply. The answer
// is decided in steps: the right (no write right: -4), then the file (not
// completely uploaded or absent: -3, whatever the right), and only an
// answer still 0 writes. The entry's size is the stored file's, not the
// client's, so the totals stay true.
DbReply HandleSetAttaList(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  if (size_t(r.length()) < sizeof(tagAttaItem)) return {};
  const tagAttaItem item = PayloadAt<tagAttaItem>(r, 0);
  const int64_t owner = OwnerOrUser(item.owner, r);
  int32_t status = (AttaRights(db, r, owner) & kShareWrite) != 0 ? kAttaListDone : kAttaListNoRight;
  int64_t rcvok = 0, datalen = 0;
  if (!DoAndGetSqlTowValue(db, SqlFormat("select rcvok,datalen from obj_atta where oid=%lld", ll(item.oid)),
                           &rcvok, &datalen) ||
      rcvok != 1)
    status = kAttaListIncomplete;
  if (status == kAttaListDone) status = WriteListEntry(db, owner, item, int32_t(datalen), r.now);
  DbReply reply;
  reply.Add(CMD_SET_OBJ_ATTA_LIST_REPLY, kFlagEnciphered, status);
  return reply;
}

DbReply HandleDeleteAtta(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const bool with_owner = r.param == 1;
  const int64_t owner = with_owner ? OwnerOrUser(PayloadAt<int64_t>(r, 0), r) : r.my_id;
  const size_t first = with_owner ? 8 : 0;
  const size_t n = size_t(r.length()) >= first ? (size_t(r.length()) - first) / 8 : 0;
  if (n < 1 || n > size_t(kMaxAttaIds)) return {};
  std::vector<int64_t> oids(n);
  for (size_t i = 0; i < n; ++i) oids[i] = PayloadAt<int64_t>(r, first + 8 * i);
  DbReply reply;
  const bool done =
      (AttaRights(db, r, owner) & kShareDelete) != 0 && RemoveListEntries(db, owner, oids, r.now);
  reply.Add(CMD_DEL_OBJ_ATTA_REPLY, kFlagEnciphered, done ? 1 : 0);
  return reply;
}
