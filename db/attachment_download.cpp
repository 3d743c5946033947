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

// The piece of a complete file that `head` asks for: its length (0 when
// nothing can be sent) and the status.
struct PiecePlan {
  uint32_t length = 0;
  int32_t status = kAttaNothing;
};

PiecePlan PlanPiece(const tagAttaHead& head) {
  PiecePlan plan{0, kAttaMore};
  if (head.offset < 0 || head.length < 0) return {0, kAttaNothing};  // refused
  const uint32_t offset = uint32_t(head.offset);
  if (offset > head.datalen) return {0, kAttaNothing};
  const uint32_t remaining = head.datalen - offset;
  plan.length = uint32_t(head.length);
  if (plan.length >= remaining) {
    plan.length = remaining;
    plan.status = kAttaLastPiece;
  }
  if (plan.length > kAttaMaxPiece) {  // one reply carries at most this much; the rest comes next
    plan.length = kAttaMaxPiece;
    plan.status = kAttaMore;
  }
  if (plan.length == 0) plan.status = kAttaNothing;
  return plan;
}

}  // namespace

DbReply HandleGetAttaData(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  tagAttaHead head = PayloadAt<tagAttaHead>(r, 0);
  head.rcvok = 0;
  int32_t status = kAttaNothing;
  std::vector<uint8_t> body;
  if (GetObjAttaInfo(db, head)) status = kAttaMore;
  const bool asked = head.length != 0;
  if (status == kAttaMore && head.rcvok == 1 && asked) {
    PiecePlan plan = PlanPiece(head);
    status = plan.status;
    uint8_t* piece = nullptr;
    if (plan.length > 0 &&
        GetBlobData(db, SqlFormat("select data from obj_atta where oid=%lld", ll(head.oid)), &piece,
                    int32_t(plan.length), head.offset) == 0) {
      body.assign(piece, piece + plan.length);
      KmFree(piece);
    } else {
      status = kAttaNothing;
    }
  }
  // Bytes follow only from a complete file; the header says how many.
  head.length = int32_t(body.size());
  std::vector<uint8_t> reply_body(sizeof head);
  std::memcpy(reply_body.data(), &head, sizeof head);
  reply_body.insert(reply_body.end(), body.begin(), body.end());
  DbReply reply;
  reply.Add(CMD_GET_OBJ_ATTA_DATA_REPLY, kFlagsCompressed, status, reply_body.data(), reply_body.size());
  return reply;
}
