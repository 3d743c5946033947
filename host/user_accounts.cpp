/*
 * Each change runs in one SqlTransaction and reads the rows it depends on with "for update" before
 * writing, so the decision and the write see the same rows. Add locks every row that holds the
 * name or the id, refuses or replaces based on them, writes, and reads the stored row back before
 * committing. SetPassword and Delete first lock the account by name. Any early return leaves the
 * transaction uncommitted.
 */
#include "host/user_accounts.h"

#include "db/sql_runner.h"
#include "db/sql_transaction.h"

namespace {

constexpr size_t kNameBytes = 31;

AccountRow RowOf(const SqlRow& row) {
  // Columns arrive in the select order that every query here uses: id, groupid, name.
  return AccountRow{row.Int(0), row.Int(1), row.Str(2, kNameBytes)};
}

AccountResult Outcome(AccountOutcome outcome, AccountRow row = {}) {
  return {outcome, std::move(row)};
}

}  // namespace

bool UserAccounts::Holders(const std::string& name, int32_t id, std::vector<AccountRow>* rows) {
  // The name is compared by the database, under the collation its unique
  // index uses, so "Demo" meets "demo" here as it would in the insert.
  SqlRows found(db_, "select id,groupid,name from user where id=" + std::to_string(id) + " or name='" +
                         db_.Escape(name) + "' order by id for update");
  if (!found) return false;
  for (const SqlRow& row : found) rows->push_back(RowOf(row));
  return true;
}

AccountResult UserAccounts::ByName(const std::string& name, bool lock) {
  SqlRows found(db_, "select id,groupid,name from user where name='" + db_.Escape(name) + "'" +
                         (lock ? " for update" : ""));
  if (!found) return Outcome(AccountOutcome::kFailed);
  // Only the first matching row is used; the loop returns on it.
  for (const SqlRow& row : found) return Outcome(AccountOutcome::kDone, RowOf(row));
  return Outcome(AccountOutcome::kNotFound);
}

AccountResult UserAccounts::Add(const NewAccount& a, bool replace) {
  SqlTransaction transaction(db_);
  std::vector<AccountRow> holders;
  if (!transaction.ok() || !Holders(a.name, a.id, &holders)) return Outcome(AccountOutcome::kFailed);
  const AccountRow* same_id = nullptr;
  for (const AccountRow& row : holders) {
    // Any holder with another id ends Add with kNameTaken, whether or not the id also exists and
    // whether or not replace is given.
    if (row.id == a.id)
      same_id = &row;
    else
      return Outcome(AccountOutcome::kNameTaken, row);  // the name, under another id
  }
  const std::string name = db_.Escape(a.name), password = db_.Escape(a.password),
                    devices = db_.Escape(a.device_text);
  const std::string group = std::to_string(a.groupid), id = std::to_string(a.id);
  if (same_id && !replace)
    return Outcome(same_id->name == a.name ? AccountOutcome::kExists : AccountOutcome::kIdTaken, *same_id);
  // A replace updates only the name, password, group and device list. A new row gets an empty tel,
  // zero flags and unit count, and the given creation time.
  bool stored = same_id ? db_.Query("update user set name='" + name + "',passwd='" + password +
                                    "',groupid=" + group + ",loginlimit='" + devices + "' where id=" + id)
                        : db_.Query(
                              "insert into user (id,groupid,name,passwd,tel,secflag,authflag,staflag,ctime,"
                              "unitcnt,loginlimit) values (" +
                              id + "," + group + ",'" + name + "','" + password + "','',0,0,0," +
                              std::to_string(a.ctime) + ",0,'" + devices + "')");
  if (!stored) return Outcome(AccountOutcome::kFailed);
  // Reading back by name inside the transaction returns the row as the database stored it.
  AccountResult result = ByName(a.name, false);
  if (result.outcome != AccountOutcome::kDone || !transaction.Commit())
    return Outcome(AccountOutcome::kFailed);
  result.replaced = same_id != nullptr;
  return result;
}

bool UserAccounts::List(std::vector<AccountRow>* rows) {
  SqlRows found(db_, "select id,groupid,name from user order by id");
  if (!found) return false;
  for (const SqlRow& row : found) rows->push_back(RowOf(row));
  return true;
}

AccountResult UserAccounts::SetPassword(const std::string& name, const std::string& password) {
  SqlTransaction transaction(db_);
  if (!transaction.ok()) return Outcome(AccountOutcome::kFailed);
  AccountResult result = ByName(name, true);
  if (result.outcome != AccountOutcome::kDone) return result;
  if (!db_.Query("update user set passwd='" + db_.Escape(password) +
                 "' where id=" + std::to_string(result.row.id)) ||
      !transaction.Commit())
    return Outcome(AccountOutcome::kFailed);
  return result;
}

AccountResult UserAccounts::Delete(const std::string& name) {
  SqlTransaction transaction(db_);
  if (!transaction.ok()) return Outcome(AccountOutcome::kFailed);
  AccountResult result = ByName(name, true);
  if (result.outcome != AccountOutcome::kDone) return result;
  const std::string id = std::to_string(result.row.id);
  // The user row and its detail row are both deleted before the commit; a failure of either step
  // leaves the transaction uncommitted.
  if (!db_.Query("delete from user where id=" + id) || !db_.Query("delete from user_detail where id=" + id) ||
      !transaction.Commit())
    return Outcome(AccountOutcome::kFailed);
  return result;
}
