/*
 * Takes a friend-message send request apart in either of two client layouts, stores the message in
 * msgnew (with its extension in msgext through the blob helper), and builds the binary record that
 * fetches and pushes deliver. DecodeFndMsg picks the layout by client version and yields an FndMsg
 * for SendFndMsg, which returns the new msgid. LoadMessageRecord reads a stored extension back
 * only when ExtensionInline says it travels beside the text. BuildMessageRecord then lays out
 * head, text and any extension in one buffer.
 */
#include "db/friend_messages.h"

#include <cstdio>
#include <cstring>

#include "codec/object_codec.h"
#include "db/sql_runner.h"
#include "foundation/alloc.h"
#include "foundation/diag_log.h"

namespace {

// Messages of these types never carry a downloadable extension.
bool WithoutExtId(int32_t type) {
  return type == 1 || type == 2;
}

int64_t KeyAt(std::span<const uint8_t> body, size_t offset) {
  int64_t key = 0;
  // A body too short to hold the key at `offset` gives key 0 rather than a read past its end.
  if (offset + kMsgClientKeySize <= body.size()) std::memcpy(&key, body.data() + offset, sizeof key);
  return key;
}

std::optional<FndMsg> DecodeSplit(std::span<const uint8_t> body, const tagSendFndMsgHead& head) {
  const size_t text_length = head.text_length;
  // The limits are checked before text_length takes part in the length sum below, so an oversized
  // value cannot wrap it.
  if (text_length > kMaxMsgTextBytes || head.extorgsize < 0 || head.extorgsize > kMaxMsgExtOrgSize)
    return std::nullopt;
  if (body.size() < sizeof head + text_length + kMsgClientKeySize) return std::nullopt;
  FndMsg msg;
  msg.recipient = head.recipient;
  msg.exttype = head.exttype;
  msg.extzip = head.extzip ? 1 : 0;
  msg.extorgsize = head.extorgsize;
  const uint8_t* text = body.data() + sizeof head;
  msg.text.assign(reinterpret_cast<const char*>(text), text_length);
  // Whatever lies between the text and the trailing key is the extension; e.g. a 100-byte body
  // with a 16-byte head, 20 text bytes and the 8-byte key leaves 56 bytes.
  const size_t ext_length = body.size() - sizeof head - text_length - kMsgClientKeySize;
  // With extorgsize 0 those middle bytes are ignored and ext stays empty.
  if (head.extorgsize > 0) msg.ext.assign(text + text_length, text + text_length + ext_length);
  msg.client_key = KeyAt(body, body.size() - kMsgClientKeySize);
  return msg;
}

// The container carries the text as its first object.
std::optional<FndMsg> DecodeContainer(std::span<const uint8_t> body, const tagSendFndMsgHead& head) {
  const int32_t length = head.extorgsize;  // the container's length in this form
  // DecodeFndMsg has already checked that the body holds the head, so this subtraction cannot
  // wrap.
  if (length < 0 || size_t(length) > body.size() - sizeof head) return std::nullopt;
  codec::PayloadContainer container(head.exttype, body.subspan(sizeof head, size_t(length)));
  codec::DecodedObject first;
  if (codec::DecodeObject(container, 0, &first) <= 0) return std::nullopt;
  FndMsg msg;
  msg.recipient = head.recipient;
  if (const codec::TextRecord* text = first.As<codec::TextRecord>(); text && first.type == codec::kTypeText) {
    const char* s = text->text.c_str();
    // strnlen stops at the first NUL or at kMaxMsgTextBytes, whichever comes first.
    msg.text.assign(s, strnlen(s, kMaxMsgTextBytes));
    if (!codec::RemoveFirstChunk(container)) return std::nullopt;
  }
  // Whatever the container still holds becomes the extension. Its size doubles as extorgsize
  // because this form carries no separate original size, and extzip keeps its default 0.
  msg.exttype = container.IsEmpty() ? 0 : container.Type();
  msg.ext.assign(container.Bytes().begin(), container.Bytes().end());
  msg.extorgsize = int32_t(msg.ext.size());
  // The key follows the container; KeyAt yields 0 when fewer than 8 bytes remain after it.
  msg.client_key = KeyAt(body, sizeof head + size_t(length));
  return msg;
}

}  // namespace

std::optional<FndMsg> DecodeFndMsg(std::span<const uint8_t> body, int client_version) {
  if (body.size() < sizeof(tagSendFndMsgHead)) return std::nullopt;
  tagSendFndMsgHead head;
  std::memcpy(&head, body.data(), sizeof head);
  // The head is copied into an aligned local rather than read through a cast pointer.
  return client_version >= kSplitMsgClientVersion ? DecodeSplit(body, head) : DecodeContainer(body, head);
}

int64_t SendFndMsg(MysqlConnection& db, const FndMsg& msg, int64_t sender, uint32_t now, int client_version) {
  const int readflag = msg.recipient == sender ? 1 : 0;
  const int32_t extsize = int32_t(msg.ext.size());
  // Only numbers go through snprintf; the escaped text is joined between head and tail, so its
  // length is not bounded by these buffers.
  char head[512];
  snprintf(
      head, sizeof head,
      "insert into msgnew(ownerid,senderid,type,time,msg,exttype,extsize,extzip,extorgsize,msgver,readflag) "
      "values(%lld,%lld,%d,%u,'",
      static_cast<long long>(msg.recipient), static_cast<long long>(sender), kFriendMsgType, now);
  char tail[256];
  snprintf(tail, sizeof tail, "',%d,%d,%d,%d,%d,%d)", msg.exttype, extsize, msg.extzip, msg.extorgsize,
           client_version, readflag);
  if (!db.Query(std::string(head) + db.Escape(msg.text) + tail)) {
    WriteLog(kLogError, "CDbSrv::SendFndMsg,Error,MYSQL_QUERY,%s", db.Error().c_str());
    return -1;
  }
  // The id of the msgnew row just inserted, read before any other statement on this connection can
  // replace it; it keys the msgext row.
  const int64_t msgid = int64_t(mysql_insert_id(db.handle()));
  if (msg.exttype > 0) {
    char sql[256];
    snprintf(sql, sizeof sql,
             "insert into msgext(msgid,ownerid,time,extzip,extsize,extorgsize,msgb) "
             "values(%lld,%lld,%u,%d,%d,%d,?)",
             static_cast<long long>(msgid), static_cast<long long>(msg.recipient), now, msg.extzip, extsize,
             msg.extorgsize);
    // The extension is bound as a blob to the ? placeholder instead of being escaped into the
    // statement.
    if (SaveBlobOpt(db, sql, msg.ext.data(), msg.ext.size()) != 0) {
      WriteLog(kLogError, "CDbSrv::SendFndMsg SaveBlobOpt,Error");
      return -1;
    }
  }
  return msgid;
}

bool ExtensionInline(const StoredMsg& msg) {
  // The extension travels inline only when text bytes plus extsize stay under kInlineExtLimit; a
  // message without an extension is never inline.
  return msg.exttype > 0 && int64_t(msg.text.size()) + msg.extsize < kInlineExtLimit;
}

std::vector<uint8_t> BuildMessageRecord(const StoredMsg& msg, std::span<const uint8_t> ext) {
  const bool ext_follows = ExtensionInline(msg) && !ext.empty();
  tagFndMsgHead head{};
  // Negative ids are sent as 0.
  head.msgid = msg.msgid < 0 ? 0 : msg.msgid;
  head.other = msg.other;
  // extid is the id by which the client later downloads the extension; message types 1 and 2
  // always get 0.
  head.extid = msg.exttype > 0 && !WithoutExtId(msg.type) ? msg.msgid : 0;
  head.time = msg.time;
  head.text_length = int32_t(msg.text.size());
  head.extsize = msg.extsize;
  head.extorgsize = msg.extorgsize;
  head.type = uint8_t(msg.type);
  head.extzip = uint8_t(msg.extzip);
  head.exttype = uint8_t(msg.exttype);
  // 1 when there is no extension or its bytes follow the text; 0 tells the client to fetch it by
  // extid.
  head.inline_ext = msg.exttype == 0 || ext_follows ? 1 : 0;
  head.readflag = uint8_t(msg.readflag);
  head.sent_by_me = msg.sent_by_me ? 1 : 0;
  std::vector<uint8_t> record(sizeof head + msg.text.size() + (ext_follows ? ext.size() : 0));
  std::memcpy(record.data(), &head, sizeof head);
  std::memcpy(record.data() + sizeof head, msg.text.data(), msg.text.size());
  if (ext_follows) std::memcpy(record.data() + sizeof head + msg.text.size(), ext.data(), ext.size());
  return record;
}

std::vector<uint8_t> LoadMessageRecord(MysqlConnection& db, const StoredMsg& msg) {
  // When there is no inline extension, or it is empty, the record is built without reading msgext.
  if (!ExtensionInline(msg) || msg.extsize <= 0) return BuildMessageRecord(msg, {});
  uint8_t* ext = nullptr;
  std::string sql = "select msgb from msgext where msgid=" + std::to_string(msg.msgid);
  // A failed blob read still yields a record, sent with inline_ext 0 because ext is empty.
  if (GetBlobData(db, sql, &ext, msg.extsize) != 0) return BuildMessageRecord(msg, {});
  std::vector<uint8_t> record = BuildMessageRecord(msg, std::span<const uint8_t>(ext, size_t(msg.extsize)));
  // The buffer from GetBlobData is owned here; BuildMessageRecord has copied it, so it is freed
  // with KmFree.
  KmFree(ext);
  return record;
}
