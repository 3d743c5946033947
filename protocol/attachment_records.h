// The sharing and attachment records on the wire: the transfer header of an
// attachment piece, an entry of a user's attachment list, and the grant
// records of attachments and groups. All integers little-endian; ids and
// user ids signed 64-bit; times unsigned 32-bit seconds since 1970.
//
// An attachment is stored once under its content id: the first 8 bytes of
// the MD5 digest of the whole file, read as a little-endian number with
// bit 63 cleared.
#pragma once
#include <cstddef>
#include <cstdint>

// Ids per grant list or grant revocation, and oids per attachment removal.
constexpr int kMaxShareIds = 999;
constexpr int kMaxAttaIds = 1000;
// Groups in one shared-group list.
constexpr int kMaxSharedGroups = 100;
// An attachment nobody references is removed this long after its last
// change (15 days).
constexpr uint32_t kAttaUnreferencedSeconds = 86400 * 15;
// The most file bytes one download reply carries (a client asking for more
// gets the rest in the next pieces).
constexpr uint32_t kAttaMaxPiece = 4 << 20;
// Attachment names keep at most 99 bytes, extensions 9.
constexpr size_t kAttaNameMax = 99;
constexpr size_t kAttaExtMax = 9;

// Results of an upload piece (reply nParam).
constexpr int32_t kAttaPieceTaken = 1;      // accepted, or already held
constexpr int32_t kAttaPieceRefused = 0;    // refused or failed: the client starts again
constexpr int32_t kAttaCleanupFailed = -1;  // the cleanup could not run; the piece is not taken
// What a download reply's nParam says.
constexpr int32_t kAttaNothing = 0;    // nothing available
constexpr int32_t kAttaMore = 1;       // the file exists; more remains (or it is not complete yet)
constexpr int32_t kAttaLastPiece = 2;  // this piece ends the file
// Results of an attachment list change.
constexpr int32_t kAttaListDone = 0;
constexpr int32_t kAttaListFailed = -1;      // the database failed; nothing changed
constexpr int32_t kAttaListIncomplete = -3;  // the file is absent or not completely uploaded
constexpr int32_t kAttaListNoRight = -4;

#pragma pack(push, 1)
// The header of attachment transfers (pieces up and down).
struct tagAttaHead {
  int64_t oid;
  int32_t ref;
  uint32_t ctime;
  uint32_t lasttime;
  uint32_t datalen;  // total size
  uint32_t rcvlen;   // bytes received so far
  int32_t offset;    // of the piece in the file; negative is refused
  int32_t length;    // of the piece; negative is refused
  int32_t rcvok;     // 1 once the file is complete
  uint8_t reserved[8];
};

// An entry of a user's attachment list.
struct tagAttaItem {
  int64_t oid;
  uint32_t mtime;  // client time
  int32_t datalen;
  int64_t owner;  // requests only: the list's owner, 0 = the requester; 0 in replies
  uint8_t reserved[2];
  char name[100];
  char extname[10];
};

// An attachment grant: the friend (0 = every friend) and the share flag.
struct tagAttaShare {
  int64_t friend_id;
  int32_t flag;
  uint8_t reserved[4];
};

// A group grant as a group's friend list shows it.
struct tagObjShare {
  uint8_t reserved[8];
  int64_t friend_id;
  int32_t flag;
  uint8_t reserved2[4];
};
#pragma pack(pop)

static_assert(sizeof(tagAttaHead) == 48 && offsetof(tagAttaHead, offset) == 28 &&
                  offsetof(tagAttaHead, rcvok) == 36,
              "attachment transfer header layout");
static_assert(sizeof(tagAttaItem) == 136 && offsetof(tagAttaItem, owner) == 16 &&
                  offsetof(tagAttaItem, name) == 26 && offsetof(tagAttaItem, extname) == 126,
              "attachment list entry layout");
static_assert(sizeof(tagAttaShare) == 16, "attachment grant is 16 bytes");
static_assert(sizeof(tagObjShare) == 24 && offsetof(tagObjShare, friend_id) == 8, "group grant is 24 bytes");
