// Who may do what in another owner's object tree: the two share lookups,
// and the access check every object command applies before it touches a
// tree that is not the requester's own.
//
// A friend reaches exactly the groups granted to them, those groups' folder
// objects and everything below them. The session's share cache holds one
// verified grant {owner, group, flag}; it counts only for the cached owner
// and for targets at or below the cached group. Any other target is decided
// by the group share lookup of the target, walking up the group rows to the
// nearest group that has a row for the friend (a stored "no access" there
// stops the walk). The owner always has every right.
//
// Not thread-safe (one connection).
#pragma once
#include <cstdint>
#include <optional>

#include "db/mysql_connection.h"
#include "db/object_tree.h"
#include "protocol/object_records.h"

// The flag `owner` grants `friend_id` on `group`: the friend's own row, else
// the default row for all friends (friend id 0); a stored 128 gives 0.
int32_t GroupShareFlag(MysqlConnection& db, int64_t owner, int64_t friend_id, int64_t group);
// The same for the owner's attachments.
int32_t AttaShareFlag(MysqlConnection& db, int64_t owner, int64_t friend_id);

class ObjectAccess {
 public:
  // `cache` is the session's share cache as it was at hand-over.
  ObjectAccess(ObjectTree& tree, int64_t user, const ObjShareCache& cache)
      : tree_(tree), user_(user), cache_(cache) {}

  bool IsOwner() const { return tree_.owner() == user_; }

  // The rights on a group and everything below it: 15 for the owner, the
  // cached flag at or below the cached group, else the nearest grant above.
  int32_t GroupRights(int64_t group);
  bool MayInGroup(int64_t group, int32_t bit) { return (GroupRights(group) & bit) != 0; }

  // The rights on a stored object: those of the object as a group (a
  // folder object carries its group's id), else those of its stored parent.
  // An object that does not exist gives the rights of `fallback_parent`.
  int32_t ObjectRights(int64_t uoid, int64_t fallback_parent);

  // The grant the last lookup found (not the cache's), to remember in the
  // session: {owner, group, flag}.
  std::optional<ObjShareCache> FoundGrant() const { return found_; }

 private:
  bool CacheCovers(int64_t group);

  ObjectTree& tree_;
  int64_t user_;
  ObjShareCache cache_;
  std::optional<ObjShareCache> found_;
};
