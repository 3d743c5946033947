// Friend messages: splitting a send request into its text and extension,
// storing a message (msgnew, and msgext for its extension), and the message
// record a client receives for every message.
//
// DecodeFndMsg and BuildMessageRecord touch no database and may run on any
// thread; SendFndMsg runs on the caller's connection.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/mysql_connection.h"
#include "protocol/message_records.h"

// A send request taken apart.
struct FndMsg {
  int64_t recipient = 0;
  std::string text;
  std::vector<uint8_t> ext;  // stored in msgext when exttype > 0
  int32_t exttype = 0;
  int32_t extzip = 0;
  int32_t extorgsize = 0;
  int64_t client_key = 0;  // echoed in the 32 reply
};

// Splits a 31 request of a client of `client_version`.
//
// From version 300 on: the 16-byte head, the text, the extension (taken only
// when extorgsize > 0), the 8-byte client key. Refused when the text is 4096
// bytes or longer, extorgsize is negative or above 67,108,863, or the body is
// shorter than its head, text and key.
//
// Older clients: the head, then an extension container of type exttype and
// the length at offset 12, whose first object must decode. A text record
// (type 6) becomes the text (cut to 4095 bytes) and leaves the container;
// the rest is the extension, uncompressed, typed as the container is then
// (0 when nothing is left). The client key is the 8 bytes after the
// container when the body holds them, else 0.
std::optional<FndMsg> DecodeFndMsg(std::span<const uint8_t> body, int client_version);

// Stores the message from `sender` at `now` and returns its id, or -1 (a
// failed msgext insert leaves the msgnew row in place). A message to oneself
// is stored read.
int64_t SendFndMsg(MysqlConnection& db, const FndMsg& msg, int64_t sender, uint32_t now, int client_version);

// A message as the three message queries read it.
struct StoredMsg {
  int64_t msgid = 0;
  int64_t other = 0;  // the sender, or the recipient of a message I sent
  uint32_t time = 0;
  std::string text;
  int32_t type = 0;
  int32_t exttype = 0;
  int32_t extsize = 0;
  int32_t extzip = 0;
  int32_t extorgsize = 0;
  int32_t readflag = 0;
  bool sent_by_me = false;
};

// Whether the extension travels inside the message record.
bool ExtensionInline(const StoredMsg& msg);

// The message record: the head, the text, and `ext` when the extension is
// inline (an empty `ext` for an inline extension that could not be read is
// sent as a record without it).
std::vector<uint8_t> BuildMessageRecord(const StoredMsg& msg, std::span<const uint8_t> ext);

// The record of a stored message, with its extension read from msgext when
// it travels inline.
std::vector<uint8_t> LoadMessageRecord(MysqlConnection& db, const StoredMsg& msg);
