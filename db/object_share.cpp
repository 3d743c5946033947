#include "db/object_share.h"

#include <vector>

#include "db/object_tables.h"
#include "db/sql_runner.h"

namespace {

using ll = long long;
constexpr int kMaxGrantWalk = 100;

// The two-step lookup over one table: the friend's row, then the
// default row.
int32_t TwoStepLookup(MysqlConnection& db, const std::string& own_sql, const std::string& default_sql) {
  int64_t flag = DoAndGetSqlRowNum64(db, own_sql);
  if (flag == kShareDenied) return 0;
  if (flag > 0) return int32_t(flag);
  flag = DoAndGetSqlRowNum64(db, default_sql);
  if (flag == kShareDenied || flag < 0) return 0;
  return int32_t(flag);
}

// One level of the walk: the flag of the friend's or the default row, or
// nullopt when neither row exists (the walk goes on upward).
std::optional<int32_t> GrantAt(MysqlConnection& db, int64_t owner, int64_t friend_id, int64_t group) {
  SqlRows rows(db,
               SqlFormat("select fndid,shareflag from user_objgrp_share where userid=%lld and uoid=%lld and "
                         "fndid in (%lld,0)",
                         ll(owner), ll(group), ll(friend_id)));
  if (!rows) return 0;  // a failing lookup grants nothing
  std::optional<int32_t> own, all;
  for (const SqlRow& row : rows) (row.Int64(0) == friend_id && friend_id != 0 ? own : all) = row.Int(1);
  // The friend's own row decides unless it is 0 or negative (as the lookup).
  if (own && *own == kShareDenied) return 0;
  if (own && *own > 0) return *own;
  if (all) return *all == kShareDenied || *all < 0 ? 0 : *all;
  if (own) return 0;
  return std::nullopt;
}

}  // namespace

int32_t GroupShareFlag(MysqlConnection& db, int64_t owner, int64_t friend_id, int64_t group) {
  return TwoStepLookup(
      db,
      SqlFormat("select shareflag from user_objgrp_share where userid=%lld and uoid=%lld and fndid=%lld",
                ll(owner), ll(group), ll(friend_id)),
      SqlFormat("select shareflag from user_objgrp_share where userid=%lld and uoid=%lld and fndid=0",
                ll(owner), ll(group)));
}

int32_t AttaShareFlag(MysqlConnection& db, int64_t owner, int64_t friend_id) {
  return TwoStepLookup(
      db,
      SqlFormat("select shareflag from user_atta_share where userid=%lld and fndid=%lld", ll(owner),
                ll(friend_id)),
      SqlFormat("select shareflag from user_atta_share where userid=%lld and fndid=0", ll(owner)));
}

// Every level the walk passes has the same nearest grant as the level it
// started from, so all of them are remembered for the rest of the request.
std::optional<int32_t> ObjectAccess::NearestGrant(int64_t group) {
  std::vector<int64_t> passed;
  std::optional<int32_t> found;
  int64_t level = group;
  for (int step = 0; step < kMaxGrantWalk && level > 0; ++step) {
    if (auto known = walked_.find(level); known != walked_.end()) {
      found = known->second;
      break;
    }
    passed.push_back(level);
    if ((found = GrantAt(tree_.db(), tree_.owner(), user_, level))) break;
    level = tree_.GroupParent(level);
  }
  for (int64_t id : passed) walked_[id] = found;
  return found;
}

int32_t ObjectAccess::GroupRights(int64_t group) {
  if (IsOwner()) return kShareAll;
  if (group <= 0) return 0;
  return NearestGrant(group).value_or(0);
}

int32_t ObjectAccess::ObjectRights(int64_t uoid) {
  if (IsOwner()) return kShareAll;
  if (uoid <= 0) return 0;
  if (std::optional<int32_t> as_group = NearestGrant(uoid)) return *as_group;
  StoredPlace place = tree_.ObjectPlace(uoid);
  if (!place.exists) return 0;
  return GroupRights(place.parent);
}
