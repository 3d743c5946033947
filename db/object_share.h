// Who may do what in another owner's object tree: the two share lookups,
// and the access check every object command applies before it touches a
// tree that is not the requester's own.
//
// A friend reaches exactly the groups granted to them, those groups' folder
// objects and everything below them. Every decision reads the grant rows as
// they stand when the request runs: walking up the group rows from the
// target, the nearest group with a grant row for the friend (their own row
// or the row for all friends) decides, and a stored "no access" there stops
// the walk. Nothing is remembered between requests, so a grant the owner
// revokes, narrows or moves away counts from the friend's next request on,
// in every session and on every database thread (an ObjectAccess lives
// for one request and remembers only what that request walked). The owner
// always has every right.
//
// Not thread-safe (one connection).
#pragma once
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "db/mysql_connection.h"
#include "db/object_tree.h"
#include "protocol/object_records.h"

// The flag `owner` grants `friend_id` on `group`: the friend's own row, else
// the default row for all friends (friend id 0); a stored 128 gives 0.
int32_t GroupShareFlag(MysqlConnection& db, int64_t owner, int64_t friend_id, int64_t group);
// The same for the owner's attachments.
int32_t AttaShareFlag(MysqlConnection& db, int64_t owner, int64_t friend_id);

// Ids a friend never writes into, writes, moves or deletes, whatever the
// grants say: no group (0 and below), the root group and the recycle group,
// and so also their folder objects, which carry the same ids.
inline bool IsReservedForFriends(int64_t id) {
  return id <= kRootGroupId || id == kRecycleGroupId;
}

class ObjectAccess {
 public:
  ObjectAccess(ObjectTree& tree, int64_t user) : tree_(tree), user_(user) {}

  bool IsOwner() const { return tree_.owner() == user_; }

  // The rights on a group and everything below it: 15 for the owner, else
  // those of the nearest grant row at or above the group (0 without one).
  int32_t GroupRights(int64_t group);
  bool MayInGroup(int64_t group, int32_t bit) { return (GroupRights(group) & bit) != 0; }

  // The rights on a stored object. A folder object carries its group's id:
  // when a grant row at or above that group decides, it decides for the
  // folder object too (a group set to "no access" hides its folder
  // object). Otherwise the rights of the group the object's row names as
  // its parent; 0 for an object without a row.
  int32_t ObjectRights(int64_t uoid);

 private:
  // The flag of the nearest grant row at or above `group`, or nullopt when
  // the walk reaches the top without one.
  std::optional<int32_t> NearestGrant(int64_t group);

  ObjectTree& tree_;
  int64_t user_;
  // Groups this request walked, with the nearest grant found from each.
  std::unordered_map<int64_t, std::optional<int32_t>> walked_;
};
