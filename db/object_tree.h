// The tree operations of one owner's object store: they keep member lists,
// per-group totals, group checksums and the recycle group's counters
// consistent while objects and groups are written, moved and deleted.
//
// Groups have two rows with the same id: the group row (tree position,
// totals, member list) in user_obj_group_0, and the folder object (type 30)
// in user_obj_0. Each operation says which parent chain it follows.
//
// A group's checksum, whenever the server changes a member list itself, is
// the folder object's checksum XOR the list checksum of the new list, so a
// client that knows both can verify the group in one step.
//
// Not thread-safe (one connection); statements of other database threads
// may interleave unless the caller holds a transaction.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/mysql_connection.h"
#include "protocol/object_records.h"

// What DeleteBySelect does with the selected ids.
enum DeleteMode : int {
  kDeleteToRecycle = 0,      // into the recycle group, leaving the parent's member list
  kDeleteErase = 1,          // erased with the objects directly inside them
  kDeleteMarkInside = 2,     // only the group rows go; objects inside stay, marked deleted
  kDeleteToRecycleKeep = 3,  // as 0, but the parent's member list is left alone
};

// Where a row puts an object or a group: whether the row exists (whatever
// its parent: the root's parent is 0) and the parent it names. `read` is
// false when the statement failed.
struct StoredPlace {
  bool read = false;
  bool exists = false;
  int64_t parent = 0;
};

// A group row's member list with the checksum stored beside it.
struct StoredMemberList {
  bool exists = false;  // false: the group has no row (and the list is empty)
  uint32_t md5 = 0;
  std::vector<tagGroupItem> items;
};

class ObjectTree {
 public:
  // `now` is the time of the command (seconds since 1970).
  ObjectTree(MysqlConnection& db, int64_t owner, uint32_t now) : db_(db), owner_(owner), now_(now) {}

  // Removes the members named by `refs` from the group's member list,
  // recomputes the folder object's checksum for the new child count and
  // stores the new list with the group checksum. False when the list
  // cannot be read.
  bool RemoveFromMemberList(int64_t group, std::span<const tagObjRef> refs);

  // Deletes what `select_sql` (a SELECT whose first column is an id)
  // yields, then the subgroups of those ids, level by level.
  bool DeleteBySelect(const std::string& select_sql, int mode);

  // Carries the group's checksum into its parent's member list and the
  // parent's checksum, then upward while `depth` allows (1: one level).
  void PropagateChecksum(int64_t group, int depth);

  // recount false: marks the recycle group's counters stale (creating its
  // row when missing). recount true: recounts them when they are stale.
  void MarkRecycleDirty(bool recount);

  // Recounts allcnt, allsize and childtime of the group and, when `upward`,
  // of its ancestors by their folder objects (at most 100 groups).
  void UpdateGroupTotals(int64_t group, bool upward);

  // Whether `ancestor` lies above `group` on the chain of group rows
  // (at most 100 steps).
  bool IsObjGroupParentId(int64_t group, int64_t ancestor);

  // Fills records prepared with their uoid (and zero elsewhere) from the
  // group rows; a record whose row is missing stays as prepared.
  void GetObjGroupInfo(std::vector<tagObjGroup>& records);

  // The group's member list: nullopt when it cannot be read, empty when the
  // group has no row or no entries.
  std::optional<std::vector<tagGroupItem>> ReadMemberList(int64_t group);
  // The list with its checksum, read in one statement; nullopt when the
  // statement fails.
  std::optional<StoredMemberList> ReadStoredList(int64_t group);
  // Stores a member list with the group checksum `md5`.
  bool WriteMemberList(int64_t group, const std::vector<tagGroupItem>& items, uint32_t md5);

  // The parent recorded in an object's row (a group's folder object), 0
  // without a row, -1 on failure.
  int64_t ObjectParent(int64_t uoid);
  // The parent recorded in a group row, 0 without a row, -1 on failure.
  int64_t GroupParent(int64_t group);
  // The object row or the group row of an id, for deciding whether it
  // exists.
  StoredPlace ObjectPlace(int64_t uoid);
  StoredPlace GroupPlace(int64_t group);
  // Whether making `parent` the parent of group `group` would put the
  // group at or below itself (a cycle in the tree).
  bool WouldNestInItself(int64_t group, int64_t parent);

  int64_t owner() const { return owner_; }
  MysqlConnection& db() { return db_; }
  uint32_t now() const { return now_; }

 private:
  bool IsObjGroupParentId(int64_t group, int64_t ancestor, int& counter);
  // The folder object's checksum with its child count set to `child_count`;
  // 0 when it has no payload or does not decode as a folder.
  uint32_t FolderChecksum(int64_t group, int child_count);
  // Deletes one level of ids; fills the ids of its subgroups' select.
  bool DeleteLevel(const std::string& select_sql, int& mode, std::string& next_sql);
  StoredPlace PlaceIn(const char* table, int64_t id);

  MysqlConnection& db_;
  int64_t owner_;
  uint32_t now_;
};

// "(1,2,3)" for a statement's "in".
std::string IdListText(const std::vector<int64_t>& ids);
