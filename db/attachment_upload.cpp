// An attachment uploaded in pieces (361).
//
// Pieces wait in the spool folder until the last one arrives; then the
// whole file is checked against its content id and stored in its row, and
// the spool file goes. A file sent in one piece is checked the same way. A
// piece that cannot be taken (a gap, a write error, a failed check) removes
// the row and the spool file, and the client starts again. Every step runs
// under the spool's lock, which both database threads share, together with
// the cleanup of files nobody has referenced for 15 days, and under the
// folder's lock, which every process sharing the folder takes (a cluster's
// nodes share it, so that an upload survives a reconnect to another node).
//
// An unfinished upload belongs to the user who started it (recorded in
// the spool beside its pieces): another user, even one who knows the
// file's content id, can neither add to it, restart it nor make it fail
// and go; such a piece is refused and changes nothing. An upload whose
// owner record is gone with its pieces can only start again from its
// first piece, which makes the sender its owner.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "crypto/content_id.h"
#include "db/attachment_rows.h"
#include "db/attachment_spool.h"
#include "db/db_handlers.h"
#include "db/object_request.h"
#include "db/object_tables.h"
#include "db/sql_runner.h"
#include "foundation/diag_log.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"

namespace {

using ll = long long;

// One upload step: the request's header and piece, the reply header.
class UploadStep {
 public:
  UploadStep(const DbRequest& r, MysqlConnection& db, AttachmentSpool& spool)
      : db_(db), spool_(spool), now_(r.now), uploader_(r.my_id), q_(PayloadAt<tagAttaHead>(r, 0)) {
    // The session lets no shorter request through; a header alone carries no piece.
    const size_t length = size_t(r.length());
    piece_ = r.data() + std::min(length, sizeof(tagAttaHead));
    available_ = length > sizeof(tagAttaHead) ? length - sizeof(tagAttaHead) : 0;
  }

  int32_t Run() {
    if (!spool_.Prepare()) return kAttaPieceRefused;
    AttachmentSpool::FolderLock across_processes(spool_);
    if (!CleanUp()) return kAttaCleanupFailed;
    if (!Acceptable()) return kAttaPieceRefused;
    r_.oid = q_.oid;
    known_ = GetObjAttaInfo(db_, r_);
    if (known_) {
      if (r_.rcvok == 1) return kAttaPieceTaken;  // complete already
      const std::optional<int64_t> owner = spool_.Owner(q_.oid);
      if (owner && *owner != uploader_) return kAttaPieceRefused;  // another user's upload
      if (owner && r_.datalen == q_.datalen) {
        if (r_.rcvlen >= End()) return kAttaPieceTaken;                 // held already
        if (uint32_t(q_.offset) > r_.rcvlen) return kAttaPieceRefused;  // a gap
      } else {
        // Started again: with another size, or with no owner left to continue it.
        r_.datalen = q_.datalen;
        if (q_.offset != 0) return kAttaPieceRefused;
      }
    } else {
      if (q_.offset != 0) return kAttaPieceRefused;
      r_ = q_;
    }
    r_.rcvlen = uint32_t(End());
    return r_.rcvlen != r_.datalen ? TakePiece() : Complete();
  }

  const tagAttaHead& reply_head() const { return r_; }

 private:
  uint64_t End() const { return uint64_t(uint32_t(q_.offset)) + uint32_t(q_.length); }

  // Files nobody has referenced for 15 days go, with their rows.
  bool CleanUp() {
    std::vector<int64_t> stale;
    {
      SqlRows rows(db_, SqlFormat("select oid from obj_atta where ref=0 and lasttime<%u-86400*15", now_));
      if (!rows) {
        WriteLog(kLogError, "CDbShare::CmdSetObjAttaData::CMD_SET_OBJ_ATTA_DATA Error,MYSQL_QUERY,%s",
                 db_.Error().c_str());
        return false;
      }
      for (const SqlRow& row : rows) stale.push_back(row.Int64(0));
    }
    for (int64_t oid : stale) spool_.Remove(oid);
    db_.Query(SqlFormat("delete from obj_atta where ref=0 and lasttime<%u-86400*15", now_));
    return true;
  }

  // A piece lies inside its file and inside the request; a file fits in
  // one stored row. Negative offsets and lengths are refused.
  bool Acceptable() const {
    if (q_.oid <= 0 || q_.offset < 0 || q_.length < 0) return false;
    if (size_t(q_.length) > available_) return false;
    if (q_.datalen > kBlobMaxBytes) return false;
    return End() <= q_.datalen;
  }

  // A piece before the last: into the spool file, then the row. The first
  // piece records its sender as the upload's owner before any byte lands.
  int32_t TakePiece() {
    const bool first = q_.offset == 0;
    if (first && !spool_.Claim(q_.oid, uploader_)) return Abandon();
    if (!spool_.WritePiece(q_.oid, uint32_t(q_.offset), piece_, size_t(q_.length), first)) return Abandon();
    const std::string sql =
        known_ ? SqlFormat("update obj_atta set datalen=%u,rcvlen=%u,rcvok=0,lasttime=%u where oid=%lld",
                           r_.datalen, r_.rcvlen, now_, ll(r_.oid))
               : SqlFormat(
                     "insert into obj_atta(oid,ref,ctime,lasttime,datalen,rcvlen,rcvok,data) "
                     "values(%lld,0,%u,%u,%d,%d,0,'')",
                     ll(r_.oid), now_, now_, int(r_.datalen), int(r_.rcvlen));
    if (!db_.Query(sql)) return Abandon();
    return kAttaPieceTaken;
  }

  // The last piece: the whole file, checked against its content id, into the row.
  int32_t Complete() {
    std::vector<uint8_t> file;
    if (q_.offset == 0) {
      file.assign(piece_, piece_ + q_.length);
    } else {
      if (!spool_.WritePiece(q_.oid, uint32_t(q_.offset), piece_, size_t(q_.length), false)) return Abandon();
      std::optional<std::vector<uint8_t>> whole = spool_.ReadAll(q_.oid, r_.datalen);
      if (!whole) return Abandon();
      file = std::move(*whole);
    }
    spool_.Remove(q_.oid);
    if (ContentId63(file.data(), file.size()) != q_.oid) return Abandon();
    r_.rcvok = 1;
    const std::string sql =
        known_
            ? SqlFormat("update obj_atta set datalen=%u,rcvlen=%u,rcvok=1,lasttime=%u,data=? where oid=%lld",
                        r_.datalen, r_.rcvlen, now_, ll(r_.oid))
            : SqlFormat(
                  "insert into obj_atta(oid,ref,ctime,lasttime,datalen,rcvlen,rcvok,data) "
                  "values(%lld,0,%u,%u,%d,%d,1,?)",
                  ll(r_.oid), now_, now_, int(r_.datalen), int(r_.rcvlen));
    if (SaveBlobOpt(db_, sql, file.data(), file.size()) != 0) return Abandon();
    return kAttaPieceTaken;
  }

  // The upload starts again from nothing.
  int32_t Abandon() {
    spool_.Remove(q_.oid);
    db_.Query(SqlFormat("delete from obj_atta where oid=%lld", ll(q_.oid)));
    r_.rcvok = 0;
    return kAttaPieceRefused;
  }

  MysqlConnection& db_;
  AttachmentSpool& spool_;
  const uint32_t now_;
  const int64_t uploader_;
  const tagAttaHead q_;
  const uint8_t* piece_;
  size_t available_;
  tagAttaHead r_{};
  bool known_ = false;
};

}  // namespace

DbReply HandleSetAttaData(const DbRequest& r, MysqlConnection& db, DbEffects& effects) {
  AttachmentSpool& spool = effects.Attachments();
  EventLockGuard guard(spool.lock());
  UploadStep step(r, db, spool);
  const int32_t result = step.Run();
  // Told once when writes start failing and once when they work again.
  if (std::string notice = spool.TakeNotice(); !notice.empty()) effects.RunLog("%s", notice.c_str());
  DbReply reply;
  reply.Add(CMD_SET_OBJ_ATTA_DATA_REPLY, kFlagEnciphered, result, &step.reply_head(), sizeof(tagAttaHead));
  return reply;
}
