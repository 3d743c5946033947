/*
 * UserCommand pulls every --device pair out of the arguments, parses the rest, refuses the
 * add-only options for other actions, and dispatches to Add, List or Change. Each action checks
 * its own arguments before opening the database through Database, which loads the connection
 * settings from the settings file, connects and ensures the schema. Passwords are read only after
 * the connection has succeeded, and statement failures are reported by MySQL error number only.
 * Every failure exits with status 2 through Fail.
 */
#include "host/user_command.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "config/login_settings.h"
#include "config/service_settings.h"
#include "config/settings_store.h"
#include "db/mysql_connection.h"
#include "db/schema.h"
#include "host/cli_args.h"
#include "host/password_input.h"
#include "host/user_accounts.h"
#include "protocol/user_records.h"

namespace {

constexpr size_t kMaxNameBytes = 31;
constexpr size_t kMaxPasswordBytes = 19;
constexpr size_t kMaxDevices = 4;

const char kUsage[] =
    "usage: KMapService user add NAME --id ID [--group G] [--device CODE]... [--replace] [--settings FILE]\n"
    "       KMapService user list [--settings FILE]\n"
    "       KMapService user passwd NAME [--settings FILE]\n"
    "       KMapService user del NAME [--settings FILE]\n"
    "add creates an account in the configured database and prints the id it stored. A name or id that is\n"
    "already an account is refused; --replace overwrites the account with that id (a name held under "
    "another\n"
    "id is never taken over). Ids 0 and below and 9999 (the consoles' own id) are reserved. CODE is a "
    "machine\n"
    "code (\"XXXXXXXX - XXXXXXXX\" or 0x-hex); the first device is the PC entry, up to four devices.\n"
    "add and passwd read the password (1 to 19 bytes) from standard input, one line, or ask for it without\n"
    "echo on a terminal; it is never taken from the command line, where other users can read it.\n"
    "list prints each account's id, group and name (never a password). del deletes the account and its\n"
    "detail record; its objects, messages and positions stay.\n";

int Fail(const std::string& message) {
  fprintf(stderr, "KMapService user: %s\n", message.c_str());
  return 2;
}

// Example: "0x1F" gives 31, while "0x" alone or "0x1G" is refused. Any other text goes through the
// settings text codec, and a result of 0 counts as unreadable.
bool ParseDevice(const std::string& text, const SettingsTextCodec& codec, uint64_t* code) {
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
    char* end = nullptr;
    *code = strtoull(text.c_str() + 2, &end, 16);
    return *end == 0 && text.size() > 2;
  }
  *code = codec.TextToMachineCode(text);
  return *code != 0;
}

// Devices repeat, so they are taken out of the line by hand rather than
// parsed as one option; `rest` keeps everything else.
std::vector<std::string> TakeDevices(int argc, char** argv, std::vector<char*>* rest) {
  std::vector<std::string> devices;
  for (int i = 0; i < argc; ++i) {
    // A --device with nothing after it stays in rest for the option parser to see.
    if (std::string(argv[i]) == "--device" && i + 1 < argc) {
      devices.push_back(argv[++i]);
      continue;
    }
    rest->push_back(argv[i]);
  }
  return devices;
}

// The value is parsed as a long and checked against the 32-bit range; an empty string or "12a" is
// refused.
bool ParseInt32(const std::string& text, long* value) {
  char* end = nullptr;
  *value = strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == 0 && *value >= INT32_MIN && *value <= INT32_MAX;
}

std::string CheckName(const std::string& name) {
  // The length is counted in bytes, so a name made of multibyte characters reaches the limit
  // sooner.
  return name.empty() || name.size() > kMaxNameBytes ? "the name takes 1 to 31 bytes" : "";
}

// The password from standard input, checked; empty with `*error` set.
std::string Password(const std::string& name, std::string* error) {
  std::optional<std::string> password = ReadPassword("password for " + name, error);
  if (!password) return "";
  // An empty line is refused just like an overlong one; either way the caller sees a non-empty
  // *error and an empty result.
  if (password->empty() || password->size() > kMaxPasswordBytes) {
    *error = "the password takes 1 to 19 bytes";
    return "";
  }
  return *password;
}

struct Database {
  SettingsStore store;
  MysqlConnection db;
  std::string error;

  // On success, error stays empty. Otherwise the connection message or the schema error is kept
  // for the caller to report before anything else is asked.
  explicit Database(const std::string& settings_path) : store(settings_path) {
    DatabaseSettings settings;
    LoadDatabaseSettings(store, &settings);
    if (!db.Connect(settings.host, settings.user, settings.password, kDatabaseName))
      error = "cannot connect to the database: " + db.Error();
    else if (!EnsureSchema(db))
      error = db.Error();
  }
};

// Statements carry passwords, and a server's error text may quote a
// statement's values: only the error number is shown.
int StatementFailed(const MysqlConnection& db, const char* what) {
  return Fail(std::string("cannot ") + what + " the account: MySQL error " + std::to_string(db.Errno()));
}

// The answer to a password where the command line once took one.
const char kPasswordArgument[] =
    "a password on the command line can be read by other users; give it on standard input instead";

int Add(const CliArgs& args, const std::vector<std::string>& device_texts) {
  // Three words means a password was given as an argument after the name, and that is refused
  // outright.
  if (args.words.size() == 3) return Fail(kPasswordArgument);
  if (args.words.size() != 2) return Fail("expected: add NAME --id ID");
  const std::string& name = args.words[1];
  if (std::string error = CheckName(name); !error.empty()) return Fail(error);
  long id = 0, group = 0;
  // All argument checks come before any database connection.
  if (!args.Has("--id") || !ParseInt32(args.options.at("--id"), &id)) return Fail("--id takes a number");
  if (IsReservedUserId(id))
    return Fail("id " + std::to_string(id) +
                " is reserved (ids 0 and below, and 9999, the consoles' own id)");
  if (args.Has("--group") && !ParseInt32(args.options.at("--group"), &group))
    return Fail("--group takes a number");
  if (device_texts.size() > kMaxDevices) return Fail("at most four devices");

  // The database is opened before the devices are parsed because the codec comes from its settings
  // store. As a result, a device error is reported even when the connection failed.
  Database database(args.SettingsPath());
  SettingsTextCodec codec = CodecFromStore(database.store);
  std::vector<uint64_t> devices;
  for (const std::string& text : device_texts) {
    uint64_t code;
    if (!ParseDevice(text, codec, &code)) return Fail("not a machine code: " + text);
    devices.push_back(code);
  }
  // No password is asked for an account that cannot be stored.
  if (!database.error.empty()) return Fail(database.error);
  std::string error;
  // Aggregate order is id, group, name, password, device text (filled in below), and the current
  // time as the creation time.
  NewAccount account{int32_t(id), int32_t(group), name, Password(name, &error), "", uint32_t(time(nullptr))};
  if (!error.empty()) return Fail(error);
  // Each machine code is encoded as eight bytes, so two devices give a 16-byte buffer with the
  // first device as the PC entry.
  account.device_text = codec.Encode(devices.data(), devices.size() * 8);

  // --replace is passed on as a flag; UserAccounts decides from the locked rows whether anything
  // is actually replaced.
  AccountResult result = UserAccounts(database.db).Add(account, args.Has("--replace"));
  const AccountRow& row = result.row;
  switch (result.outcome) {
    case AccountOutcome::kDone:
      printf("account %s (id %d) %s with %zu device(s)\n", row.name.c_str(), row.id,
             result.replaced ? "replaced" : "added", devices.size());
      return 0;
    case AccountOutcome::kExists:
      return Fail("account " + row.name + " (id " + std::to_string(row.id) +
                  ") exists; --replace overwrites it");
    case AccountOutcome::kIdTaken:
      return Fail("id " + std::to_string(row.id) + " is account " + row.name + "; --replace overwrites it");
    case AccountOutcome::kNameTaken:
      return Fail("the name " + row.name + " is account id " + std::to_string(row.id) + "; use --id " +
                  std::to_string(row.id) + " --replace to overwrite it, or delete it first");
    // Every other outcome, kFailed included, ends here, and only the MySQL error number is shown.
    default:
      return StatementFailed(database.db, "store");
  }
}

int List(const CliArgs& args) {
  if (args.words.size() != 1) return Fail("list takes no arguments");
  Database database(args.SettingsPath());
  if (!database.error.empty()) return Fail(database.error);
  std::vector<AccountRow> rows;
  if (!UserAccounts(database.db).List(&rows))
    return Fail("cannot read the accounts: MySQL error " + std::to_string(database.db.Errno()));
  printf("id\tgroup\tname\n");
  // Output is tab-separated with a header row; a failed read prints nothing to standard output.
  for (const AccountRow& row : rows) printf("%d\t%d\t%s\n", row.id, row.groupid, row.name.c_str());
  return 0;
}

// passwd and del: one account by name.
int Change(const CliArgs& args) {
  const std::string& action = args.words[0];
  // A passwd with an extra word is treated as a password argument, while a del with one gets the
  // plain usage error.
  if (action == "passwd" && args.words.size() == 3) return Fail(kPasswordArgument);
  if (args.words.size() != 2) return Fail("expected: " + action + " NAME");
  const std::string& name = args.words[1];
  if (std::string error = CheckName(name); !error.empty()) return Fail(error);
  Database database(args.SettingsPath());
  if (!database.error.empty()) return Fail(database.error);
  std::string error, password;
  // Only passwd reads a password, and only after the database has connected; del asks for nothing.
  if (action == "passwd") password = Password(name, &error);
  if (!error.empty()) return Fail(error);
  UserAccounts accounts(database.db);
  AccountResult result = action == "passwd" ? accounts.SetPassword(name, password) : accounts.Delete(name);
  // A missing account has its own message; any outcome other than kDone is reported as a statement
  // failure.
  if (result.outcome == AccountOutcome::kNotFound) return Fail("no account named " + name);
  if (result.outcome != AccountOutcome::kDone)
    return StatementFailed(database.db, action == "passwd" ? "change" : "delete");
  printf("account %s (id %d) %s\n", result.row.name.c_str(), result.row.id,
         action == "passwd" ? "has a new password" : "deleted");
  return 0;
}

}  // namespace

int UserCommand(int argc, char** argv) {
  std::vector<char*> rest;
  std::vector<std::string> devices = TakeDevices(argc, argv, &rest);
  // --id and --group take values and --replace is a switch; the devices were removed before this
  // parse.
  CliArgs args = ParseCliArgs(int(rest.size()), rest.data(), {"--id", "--group"}, {"--replace"});
  if (args.help) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (!args.error.empty()) return Fail(args.error);
  if (args.words.empty()) return Fail("missing action: add, list, passwd or del (see user --help)");
  const std::string& action = args.words[0];
  // Example: "user list --id 5" is refused here rather than ignoring the id.
  const bool add_options =
      args.Has("--id") || args.Has("--group") || args.Has("--replace") || !devices.empty();
  if (action != "add" && add_options) return Fail("--id, --group, --device and --replace go with add only");
  if (action == "add") return Add(args, devices);
  if (action == "list") return List(args);
  if (action == "passwd" || action == "del") return Change(args);
  return Fail("unknown action '" + action + "' (add, list, passwd or del)");
}
