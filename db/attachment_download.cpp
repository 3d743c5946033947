// An attachment read in pieces (359). The reply's status says what the
// client has: 2 the piece ends the file, 1 with data that more remains, 1
// without data that the file exists but is not complete (rcvlen tells how
// much arrived) or that no bytes were asked for, 0 that nothing is there.
//
// Files are reached by their content id alone: an id is only known from
// the file itself or from a list the requester may read.
#include <cstring>
#include <vector>

#include "db/attachment_rows.h"
#include "db/db_handlers.h"
#include "db/object_request.h"
#include "db/object_tables.h"
#include "db/sql_runner.h"
#include "foundation/alloc.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"

namespace {

using ll = long long;

constexpr uint8_t kFlagsCompressed = kFlagEnciphered | kFlagCompressed;

// Reads the piece of a complete file that `head` asks for into `bytes`;
// the status. A piece reaching the end of the file is shortened to what
// remains, and one reply carries at most kAttaMaxPiece bytes (the client
// asks for the rest next): the header's piece length says so. A piece
// that cannot be read leaves `bytes` empty with status 0.
int32_t ReadPiece(MysqlConnection& db, tagAttaHead& head, std::vector<uint8_t>& bytes) {
  if (head.offset < 0 || head.length < 0) return kAttaNothing;  // refused
  const uint32_t offset = uint32_t(head.offset);
  if (offset > head.datalen) return kAttaNothing;
  const uint32_t remaining = head.datalen - offset;
  int32_t status = kAttaMore;
  if (uint32_t(head.length) >= remaining) {
    head.length = int32_t(remaining);
    status = kAttaLastPiece;
  }
  if (uint32_t(head.length) > kAttaMaxPiece) {
    head.length = int32_t(kAttaMaxPiece);
    status = kAttaMore;
  }
  if (head.length == 0) return kAttaNothing;
  uint8_t* piece = nullptr;
  if (GetBlobData(db, SqlFormat("select data from obj_atta where oid=%lld", ll(head.oid)), &piece,
                  head.length, head.offset) != 0)
    return kAttaNothing;
  bytes.assign(piece, piece + head.length);
  KmFree(piece);
  return status;
}

}  // namespace

// The reply's header is the request's as it stands (rcvok cleared, then
// the row's figures when there is one), piece length included; file bytes
// follow only a successful read, so a client tells them by the status and
// the reply's size.
DbReply HandleGetAttaData(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  tagAttaHead head = PayloadAt<tagAttaHead>(r, 0);
  head.rcvok = 0;
  int32_t status = kAttaNothing;
  std::vector<uint8_t> bytes;
  if (GetObjAttaInfo(db, head)) status = kAttaMore;
  if (status == kAttaMore && head.rcvok == 1 && head.length != 0) status = ReadPiece(db, head, bytes);
  std::vector<uint8_t> reply_body(sizeof head);
  std::memcpy(reply_body.data(), &head, sizeof head);
  reply_body.insert(reply_body.end(), bytes.begin(), bytes.end());
  DbReply reply;
  reply.Add(CMD_GET_OBJ_ATTA_DATA_REPLY, kFlagsCompressed, status, reply_body.data(), reply_body.size());
  return reply;
}
