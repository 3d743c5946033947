// The object store's records on the wire: member list entries, object
// headers, group records, delete refs, the header-list request, the usage
// figures. All integers little-endian; ids
// and user ids signed 64-bit; times unsigned 32-bit seconds since 1970;
// names zero-terminated UTF-8, at most 99 bytes used.
#pragma once
#include <cstddef>
#include <cstdint>

// Reserved group ids.
constexpr int64_t kRootGroupId = 1;
constexpr int64_t kRecycleGroupId = 9;
// Drawn ids start here.
constexpr int64_t kFirstObjectId = 1000;
// The object type of a group's folder object.
constexpr int32_t kFolderObjectType = 30;
// Names keep at most this many bytes.
constexpr size_t kObjNameMax = 99;

// Share flag bits: what a friend may do in a shared group.
constexpr int32_t kShareRead = 1;
constexpr int32_t kShareWrite = 4;
constexpr int32_t kShareDelete = 8;
constexpr int32_t kShareAll = 15;      // the owner's own view
constexpr int32_t kShareDenied = 128;  // stored: no access at all

#pragma pack(push, 1)
// One entry of a group's member list.
struct tagGroupItem {
  int64_t id;
  uint32_t stamp;  // client value, not part of the list checksum
  uint32_t md5;    // the member's checksum
  uint8_t kind;    // client value, part of the list checksum
  uint8_t reserved[3];
};

// The header of an object.
struct tagObjHead {
  int64_t uoid;
  int64_t uoparentid;
  uint8_t type;
  uint8_t cryptflag;
  uint8_t delflag;  // header lists only
  uint8_t reserved;
  uint32_t mtime;
  char name[100];
  int32_t datalen;
  uint32_t md5;
};

// A group.
struct tagObjGroup {
  int64_t uoid;
  int64_t uoparentid;
  int32_t childcnt;
  int32_t allcnt;
  int32_t allsize;
  uint32_t mtime;
  uint32_t childtime;
  uint32_t md5;
  uint8_t savemerge;
  uint8_t found;      // replies: filled from a stored row
  uint8_t shareflag;  // share list replies only
  uint8_t reserved[9];
  char name[100];
};

// Names an object in delete requests.
struct tagObjRef {
  int64_t parent;
  int64_t uoid;
  int32_t type;
  uint8_t reserved[4];
};

// The modes of the header list request: the two that place rows; any other
// runs the lookup and answers with the request record alone.
constexpr int32_t kHdrListLookup = 0;  // look up the ids that follow the request
constexpr int32_t kHdrListPaging = 1;  // page through the group

// The request of the header list.
struct tagHdrListReq {
  int64_t group;
  int32_t mode;       // 1: page through the group; else look up the ids that follow
  int32_t delflag;    // >= 0: only that delflag; negative: all
  int32_t first_row;  // negative counts as 0
  int32_t page_size;  // outside 1..100 counts as 100
  int64_t owner;      // 0: the requesting user
};

// The usage figures.
struct tagObjLimit {
  int32_t count_limit;  // always 0
  int32_t size_limit;   // always 0
  int32_t root_allcnt;
  int32_t root_allsize;
  int32_t recycle_allcnt;
  int32_t recycle_allsize;
  int32_t atta_cnt;
  int32_t atta_size;
  int32_t atta_shareflag;
  uint8_t reserved[12];
};
#pragma pack(pop)

static_assert(sizeof(tagGroupItem) == 20, "member list entry is 20 bytes");
static_assert(sizeof(tagObjHead) == 132 && offsetof(tagObjHead, mtime) == 20 &&
                  offsetof(tagObjHead, datalen) == 124,
              "object header layout");
static_assert(sizeof(tagObjGroup) == 152 && offsetof(tagObjGroup, savemerge) == 40 &&
                  offsetof(tagObjGroup, name) == 52,
              "group record layout");
static_assert(sizeof(tagObjRef) == 24, "object ref is 24 bytes");
static_assert(sizeof(tagHdrListReq) == 32, "header list request is 32 bytes");
static_assert(sizeof(tagObjLimit) == 48, "usage figures are 48 bytes");
