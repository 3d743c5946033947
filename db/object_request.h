// What the object store's handlers share for reading a request: fixed-size
// values at an offset (zero beyond the payload), the addressed owner, and
// the tree and access check of that owner.
#pragma once
#include <cstring>
#include <type_traits>

#include "db/object_share.h"
#include "db/object_tree.h"
#include "session/db_request.h"

// The value of type T at `offset`, or zero when it lies beyond the payload.
template <typename T>
T PayloadAt(const DbRequest& r, size_t offset) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value{};
  if (offset + sizeof(T) <= size_t(r.length())) std::memcpy(&value, r.data() + offset, sizeof(T));
  return value;
}

// An owner field of a request: 0 stands for the requesting user.
inline int64_t OwnerOrUser(int64_t owner, const DbRequest& r) {
  return owner != 0 ? owner : r.my_id;
}

// The owner's tree and the requester's rights in it, for one request.
struct OwnerTree {
  OwnerTree(MysqlConnection& db, const DbRequest& r, int64_t owner)
      : tree(db, owner, r.now), access(tree, r.my_id) {}
  OwnerTree(const OwnerTree&) = delete;
  OwnerTree& operator=(const OwnerTree&) = delete;
  ObjectTree tree;
  ObjectAccess access;
};
