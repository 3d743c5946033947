// Friend messages: send, fetch, extension download, mark read, history
// between two users, and the administrators' view of the messages sent to
// the server.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/db_handlers.h"
#include "db/friend_messages.h"
#include "db/sql_runner.h"
#include "foundation/alloc.h"
#include "foundation/diag_log.h"
#include "protocol/command_codes.h"
#include "protocol/message_records.h"

namespace {

// Copies at most the record's size from the payload and zero-fills the rest, so a short request
// yields zero fields instead of a read past its end.
template <typename Record>
Record RequestRecord(const DbRequest& r) {
  Record record{};
  std::memcpy(&record, r.data(), std::min(sizeof record, size_t(r.length())));
  return record;
}

// A row of "select msgid,<other>,time,msg,type,exttype,extsize,extzip,
// extorgsize,readflag", the columns of the fetch.
StoredMsg FetchedMsg(const SqlRow& row, bool sent_by_me) {
  StoredMsg m;
  m.msgid = row.Int64(0);
  m.other = row.Int64(1);
  m.time = uint32_t(row.Int64(2));
  m.text = row.Str(3);
  m.type = row.Int(4);
  m.exttype = row.Int(5);
  m.extsize = row.Int(6);
  m.extzip = row.Int(7);
  m.extorgsize = row.Int(8);
  m.readflag = sent_by_me ? 1 : row.Int(9);
  m.sent_by_me = sent_by_me;
  return m;
}

// Runs one fetch statement; false (logged with `line`) when it fails.
bool FetchInto(MysqlConnection& db, const char* format, int64_t me, uint32_t since, bool sent_by_me,
               const char* line, std::vector<StoredMsg>* out) {
  char sql[512];
  // Every format passed in takes the user id first and the since-time second.
  snprintf(sql, sizeof sql, format, static_cast<long long>(me), since);
  SqlRows rows(db, sql);
  if (!rows) {
    WriteLog(kLogError, line, db.Error().c_str());
    return false;
  }
  // Rows are appended, so successive calls concatenate their results in call order.
  for (const SqlRow& row : rows) out->push_back(FetchedMsg(row, sent_by_me));
  return true;
}

}  // namespace

DbReply HandleSendFndMsg(const DbRequest& r, MysqlConnection& db, DbEffects& effects) {
  std::optional<FndMsg> msg =
      DecodeFndMsg(std::span<const uint8_t>(r.data(), size_t(r.length())), r.client_version);
  if (!msg) {
    WriteLog(kLogError, "KsDbManager::DealCmd,CMD_SEND_FND_MSG error,DecodeFndMsg");
    return {};
  }
  const int64_t msgid = SendFndMsg(db, *msg, r.my_id, r.now, r.client_version);
  // SendFndMsg returns -1 on failure; an id of 0 is refused here as well, and either case sends no
  // reply.
  if (msgid <= 0) {
    WriteLog(kLogError, "KsDbManager::DealCmd,CMD_SEND_FND_MSG error,SaveFndMsg");
    return {};
  }
  // A message to oneself gets no push, only the reply below.
  if (msg->recipient != r.my_id) {
    StoredMsg stored;
    stored.msgid = msgid;
    stored.other = r.my_id;
    stored.time = r.now;
    stored.text = msg->text;
    stored.type = kFriendMsgType;
    stored.exttype = msg->exttype;
    stored.extsize = int32_t(msg->ext.size());
    stored.extzip = msg->extzip;
    stored.extorgsize = msg->extorgsize;
    // The pushed record carries the extension bytes when ExtensionInline allows; otherwise it
    // carries only the id to download them by.
    std::vector<uint8_t> record = BuildMessageRecord(stored, msg->ext);
    const uint8_t flags = kFlagEnciphered | kFlagCompressed;
    // A message addressed to the server owner goes to every administrator console instead of a
    // single user.
    if (msg->recipient == kServerMsgOwner) {
      // Overwrites the first 8 bytes of the record's head with the client key.
      std::memcpy(record.data(), &msg->client_key,
                  sizeof msg->client_key);  // the consoles' copy carries the key
      effects.BroadcastToAdminsWithFlags(CMD_SRV_MSG, flags, 0, record.data(), record.size());
    } else {
      effects.SendToUser(msg->recipient, CMD_SRV_MSG, flags, 0, record.data(), record.size());
    }
  }
  // The reply echoes recipient and client key so that the sender can match it to its request,
  // followed by the new msgid.
  const int64_t answer[3] = {msg->recipient, msg->client_key, msgid};
  DbReply reply;
  reply.Add(CMD_SEND_FND_MSG_REPLY, kFlagEnciphered, 1, answer, sizeof answer);
  return reply;
}

// The since-time is the request's parameter. All unread messages, the 100
// newest read ones and the 100 newest I sent; nothing is marked read.
DbReply HandleGetSrvMsg(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const uint32_t since = uint32_t(r.param);
  std::vector<StoredMsg> msgs;
  // The three queries run in this order and stop at the first failure; any failure discards
  // everything fetched and sends no reply.
  if (!FetchInto(db,
                 "select msgid,senderid,time,msg,type,exttype,extsize,extzip,extorgsize,readflag from msgnew "
                 "where ownerid=%lld and time>%u and readflag=0 order by time",
                 r.my_id, since, false, "KsDbManager::DealCmd CMD_GET_SRV_MSG,Error,MYSQL_QUERY,%s", &msgs) ||
      !FetchInto(db,
                 "select msgid,senderid,time,msg,type,exttype,extsize,extzip,extorgsize,readflag from msgnew "
                 "where ownerid=%lld and time>%u and readflag=1 order by time desc limit 0,100",
                 r.my_id, since, false, "KsDbManager::DealCmd CMD_GET_SRV_MSG 1,Error,MYSQL_QUERY,%s",
                 &msgs) ||
      !FetchInto(db,
                 "select msgid,ownerid,time,msg,type,exttype,extsize,extzip,extorgsize,readflag from msgnew "
                 "where senderid=%lld and time>%u order by time desc limit 0,100",
                 r.my_id, since, true, "KsDbManager::DealCmd CMD_GET_SRV_MSG 2,Error,MYSQL_QUERY,%s", &msgs))
    return {};
  DbReply reply;
  // Records go out in collection order: unread messages oldest first, then read ones newest first,
  // then sent ones newest first.
  for (const StoredMsg& m : msgs) {
    std::vector<uint8_t> record = LoadMessageRecord(db, m);
    reply.Add(CMD_SRV_MSG, kFlagEnciphered | kFlagCompressed, 0, record.data(), record.size());
  }
  return reply;
}

// Sent in parts under the client's request id, so that the client can
// cancel it (267). Only the message's recipient or its sender may download
// its extension.
DbReply HandleGetFndExtMsg(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  auto request = RequestRecord<tagExtMsgRequest>(r);
  // The length is bounded before it sizes the blob read and the reply buffer.
  if (request.ext_length < 1 || request.ext_length > kMaxExtDownload) {
    WriteLog(kLogError, "CDbShare::GetFndExtMsg Error,gfemr.nExtLen,%d", request.ext_length);
    return {};
  }
  const std::string id = std::to_string(request.msgid), me = std::to_string(r.my_id);
  int32_t extzip = 0, extsize = -1, extorgsize = 0;
  {
    // The join limits the download to the message's owner or sender. For anyone else no row comes
    // back and extsize stays -1.
    SqlRows rows(db,
                 "select e.extzip,e.extsize,e.extorgsize from msgext e join msgnew m on m.msgid=e.msgid "
                 "where e.msgid=" +
                     id + " and (m.ownerid=" + me + " or m.senderid=" + me + ")");
    if (!rows) {
      WriteLog(kLogError, "CDbShare::GetFndExtMsg Error,MYSQL_QUERY,%s", db.Error().c_str());
      return {};
    }
    // Only the first row is read.
    for (const SqlRow& row : rows) {
      extzip = row.Int(0);
      extsize = row.Int(1);
      extorgsize = row.Int(2);
      break;
    }
  }
  // The requested length must equal the stored size exactly; a mismatch or a missing row ends
  // without a reply.
  if (extsize != request.ext_length) return {};
  uint8_t* ext = nullptr;
  if (GetBlobData(db, "select msgb from msgext where msgid=" + id, &ext, request.ext_length) != 0) {
    WriteLog(kLogError, "CDbShare::GetFndExtMsg Error,MYSQL_QUERY,%s", db.Error().c_str());
    return {};
  }
  // The reply echoes the request record with the stored compression fields filled in, and the blob
  // follows it.
  request.extorgsize = extorgsize;
  request.extzip = extzip;
  std::vector<uint8_t> body(sizeof request + size_t(request.ext_length));
  std::memcpy(body.data(), &request, sizeof request);
  std::memcpy(body.data() + sizeof request, ext, size_t(request.ext_length));
  KmFree(ext);
  DbReply reply;
  reply.Add(CMD_GET_FND_EXT_MSG_REPLY, kFlagEnciphered, request.request_id, body.data(), body.size(),
            request.request_id);
  reply.packets.back().part_mode = 1;
  return reply;
}

// Only the requester's own messages change.
DbReply HandleSetSrvMsgRead(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  int64_t msgid;
  std::memcpy(&msgid, r.data(), sizeof msgid);
  char sql[160];
  snprintf(sql, sizeof sql, "update msgnew set readflag=1 where msgid=%lld and ownerid=%lld",
           static_cast<long long>(msgid), static_cast<long long>(r.my_id));
  // Nothing is replied whether or not the update succeeds; a msgid owned by someone else matches
  // no row.
  db.Query(sql);
  return {};
}

// The newest `count` messages between me and the other user, sent oldest
// first.
DbReply HandleGetHistoryFndMsg(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const auto request = RequestRecord<tagHistoryMsgRequest>(r);
  // A count outside 1..kMsgFetchLimit falls back to the full limit; e.g. 0 or -5 both fetch
  // kMsgFetchLimit messages.
  const int32_t count =
      request.count >= 1 && request.count <= kMsgFetchLimit ? request.count : kMsgFetchLimit;
  const long long other = request.other, me = r.my_id;
  char sql[512];
  snprintf(
      sql, sizeof sql,
      "select msgid,ownerid,senderid,time,msg,type,exttype,extsize,extzip,extorgsize,readflag from msgnew "
      "where ((ownerid=%lld and senderid=%lld) or (ownerid=%lld and senderid=%lld)) and time>%u "
      "order by time desc limit 0,%d",
      other, me, me, other, request.since, count);
  std::vector<StoredMsg> msgs;
  {
    SqlRows rows(db, sql);
    if (!rows) {
      WriteLog(kLogError, "KsDbManager::DealCmd CMD_COMP_GET_HISTORY_FND_MSG,Error,MYSQL_QUERY,%s",
               db.Error().c_str());
      return {};
    }
    for (const SqlRow& row : rows) {
      StoredMsg m;
      m.msgid = row.Int64(0);
      // The sender column decides the direction, and `other` is whichever of the two ids is not
      // mine.
      m.sent_by_me = row.Int64(2) == me;
      m.other = m.sent_by_me ? row.Int64(1) : row.Int64(2);
      m.time = uint32_t(row.Int64(3));
      m.text = row.Str(4);
      m.type = row.Int(5);
      m.exttype = row.Int(6);
      m.extsize = row.Int(7);
      m.extzip = row.Int(8);
      m.extorgsize = row.Int(9);
      m.readflag = row.Int(10);
      msgs.push_back(std::move(m));
    }
  }
  DbReply reply;
  // The query returns newest first, so walking it backwards sends the oldest first.
  for (auto m = msgs.rbegin(); m != msgs.rend(); ++m) {
    std::vector<uint8_t> record = LoadMessageRecord(db, *m);
    reply.Add(CMD_COMP_GET_HISTORY_FND_MSG_REPLY, kFlagEnciphered | kFlagCompressed, 0, record.data(),
              record.size());
  }
  return reply;
}

DbReply HandleUnreadServerMsgs(const DbRequest&, MysqlConnection& db, DbEffects&) {
  SqlRows rows(
      db, "select senderid,count(senderid) from msgnew where ownerid=9999 and readflag=0 group by senderid");
  if (!rows) return {};
  std::vector<tagUnreadCount> counts;
  for (const SqlRow& row : rows) {
    tagUnreadCount c{};
    c.sender = row.Int64(0);
    c.unread = row.Int(1);
    counts.push_back(c);
  }
  DbReply reply;
  // The packet's parameter carries the number of entries, and the body is the array of counts.
  reply.Add(CMD_ADMIN_UNREAD_MSGS_REPLY, kFlagEnciphered | kFlagCompressed, int32_t(counts.size()),
            counts.data(), counts.size() * sizeof(tagUnreadCount));
  return reply;
}

DbReply HandleSetServerMsgsRead(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  int32_t sender = 0;
  // Only a 4-byte payload is read. Any other length leaves sender 0, which changes nothing.
  if (r.length() == 4) std::memcpy(&sender, r.data(), sizeof sender);
  if (sender == 0) return {};
  db.Query("update msgnew set readflag=1 where ownerid=9999 and readflag=0 and senderid=" +
           std::to_string(sender));
  return {};
}
