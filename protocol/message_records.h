// The wire records of friend messages: the send request (31), the message
// record every message travels in (24, 730), the extension download record
// (263, 264), the history request (729) and the console's unread count (166).
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// Heads a 31 request. From client version 300 on the text and the extension
// bytes follow, then the 8-byte client key; older clients send an extension
// container holding the text instead, and extorgsize is the container's
// length.
struct tagSendFndMsgHead {
  int64_t recipient;
  uint8_t exttype;
  uint8_t extzip;
  uint16_t text_length;
  int32_t extorgsize;
};

// Heads every message sent to a client; the text (not terminated) follows,
// then the extension bytes when `inline_ext` says so and exttype > 0.
struct tagFndMsgHead {
  int64_t msgid;  // a negative id is sent as 0
  int64_t other;  // the sender of a received message, the recipient of a sent one
  int64_t extid;  // the key of a 263 download: msgid when exttype > 0, else 0
  uint32_t time;
  int32_t text_length;
  int32_t extsize;
  int32_t extorgsize;
  uint8_t type;
  uint8_t extzip;
  uint8_t exttype;
  uint8_t inline_ext;  // 1: exttype is 0, or the extension follows the text
  uint8_t zero1;
  uint8_t readflag;
  uint8_t zero2;
  uint8_t sent_by_me;
  uint8_t zero3[8];
};

// 263 request, and the head of its 264 reply with extorgsize and extzip
// filled in.
struct tagExtMsgRequest {
  int64_t msgid;
  int32_t request_id;  // the client's number for this download; cancels name it
  int32_t unused1;
  int32_t ext_length;  // the extension length the client expects
  int32_t extorgsize;
  int32_t extzip;
  int32_t unused2;
};

// 729 request.
struct tagHistoryMsgRequest {
  int64_t other;
  uint32_t since;
  int32_t count;
  uint8_t unused[40];
};

// One record of the 166 reply.
struct tagUnreadCount {
  int64_t sender;
  int32_t unread;
  uint8_t zero[20];
};
#pragma pack(pop)

static_assert(sizeof(tagSendFndMsgHead) == 16, "send request head layout");
static_assert(sizeof(tagFndMsgHead) == 56 && offsetof(tagFndMsgHead, time) == 24 &&
                  offsetof(tagFndMsgHead, type) == 40 && offsetof(tagFndMsgHead, readflag) == 45 &&
                  offsetof(tagFndMsgHead, sent_by_me) == 47,
              "message record layout");
static_assert(sizeof(tagExtMsgRequest) == 32 && offsetof(tagExtMsgRequest, ext_length) == 16,
              "extension request layout");
static_assert(sizeof(tagHistoryMsgRequest) == 56, "history request layout");
static_assert(sizeof(tagUnreadCount) == 32, "unread count layout");

// Messages to this id go to the administrators.
constexpr int64_t kServerMsgOwner = 9999;
// The type of every message a user sends.
constexpr int32_t kFriendMsgType = 6;
// Clients from this version on send the text and the extension separately.
constexpr int kSplitMsgClientVersion = 300;
constexpr size_t kMsgClientKeySize = 8;
constexpr size_t kMaxMsgTextBytes = 4095;
constexpr int32_t kMaxMsgExtOrgSize = 67108863;
// A text and extension shorter than this together travel in one record; a
// longer extension is downloaded on its own (263).
constexpr int32_t kInlineExtLimit = 4196;
// Read and sent messages a fetch returns at most; the count a history
// request gets when it asks for none, too many or a negative number.
constexpr int32_t kMsgFetchLimit = 100;
// The extension length a download may ask for.
constexpr int32_t kMaxExtDownload = 6291456;
