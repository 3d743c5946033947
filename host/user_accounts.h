// The operator's account changes in the user table (KMapService user): each
// decides from the rows as they are, inside one transaction, so an account
// is never overwritten by accident and a refusal names what is in the way.
// Every text reaches its statement escaped.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/mysql_connection.h"

struct AccountRow {
  int32_t id = 0;
  int32_t groupid = 0;
  std::string name;
};

struct NewAccount {
  int32_t id = 0;
  int32_t groupid = 0;
  std::string name, password;
  std::string device_text;  // the device list in its stored (settings text codec) form
  uint32_t ctime = 0;
};

enum class AccountOutcome {
  kDone,
  kExists,     // the name and the id are one account; `replace` was not given
  kIdTaken,    // the id is another name's account; `replace` was not given
  kNameTaken,  // the name is an account with another id (never replaced: ids key everything else)
  kNotFound,
  kFailed,  // a statement failed (see the connection's Errno)
};

struct AccountResult {
  AccountOutcome outcome = AccountOutcome::kFailed;
  AccountRow row;         // the account stored or deleted, or the one in the way
  bool replaced = false;  // Add: an existing account was overwritten
};

class UserAccounts {
 public:
  explicit UserAccounts(MysqlConnection& db) : db_(db) {}

  // Stores `account`. With `replace`, the account that already has its id
  // is overwritten (name, password, group, devices; its creation time and
  // other columns stay); an account holding the name under another id is
  // never changed. On kDone the row is read back as stored.
  AccountResult Add(const NewAccount& account, bool replace);
  // Every account in id order; false when the statement failed.
  bool List(std::vector<AccountRow>* rows);
  AccountResult SetPassword(const std::string& name, const std::string& password);
  // The account and its detail record; its objects, messages and positions
  // stay, as when a console deletes it.
  AccountResult Delete(const std::string& name);

 private:
  // The accounts that hold `name` or `id`, locked until the transaction ends.
  bool Holders(const std::string& name, int32_t id, std::vector<AccountRow>* rows);
  AccountResult ByName(const std::string& name, bool lock);

  MysqlConnection& db_;
};
