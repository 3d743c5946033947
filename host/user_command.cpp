#include "host/user_command.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "db/mysql_connection.h"
#include "db/schema.h"
#include "config/login_settings.h"
#include "config/service_settings.h"
#include "config/settings_store.h"
#include "host/cli_args.h"

namespace {

int Fail(const std::string& message) {
  fprintf(stderr, "KMapService user: %s\n", message.c_str());
  return 2;
}

bool ParseDevice(const std::string& text, const SettingsTextCodec& codec, uint64_t* code) {
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
    char* end = nullptr;
    *code = strtoull(text.c_str() + 2, &end, 16);
    return *end == 0 && text.size() > 2;
  }
  *code = codec.TextToMachineCode(text);
  return *code != 0;
}

// Devices repeat, so they are collected by hand rather than as one option.
std::vector<std::string> Devices(int argc, char** argv) {
  std::vector<std::string> devices;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--device") devices.push_back(argv[++i]);
  return devices;
}

}  // namespace

int UserCommand(int argc, char** argv) {
  std::vector<char*> rest;  // the arguments without the --device pairs
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--device" && i + 1 < argc) {
      ++i;
      continue;
    }
    rest.push_back(argv[i]);
  }
  CliArgs args = ParseCliArgs(int(rest.size()), rest.data(), {"--id", "--group"}, {});
  if (args.help) {
    fputs("usage: KMapService user add NAME PASSWORD --id ID [--group G] [--device CODE]... [--settings FILE]\n"
          "Creates an account in the configured database. CODE is a machine code (\"XXXXXXXX - XXXXXXXX\" or\n"
          "0x-hex); the first device is the PC entry, up to four devices.\n",
          stdout);
    return 0;
  }
  if (!args.error.empty()) return Fail(args.error);
  if (args.words.size() != 3 || args.words[0] != "add") return Fail("expected: add NAME PASSWORD --id ID");
  const std::string& name = args.words[1];
  const std::string& password = args.words[2];
  if (name.empty() || name.size() > 31) return Fail("the name takes 1 to 31 bytes");
  if (password.size() > 19) return Fail("the password takes at most 19 bytes");
  char* end = nullptr;
  long id = strtol(args.options["--id"].c_str(), &end, 10);
  if (!args.Has("--id") || *end || id <= 0 || id > 2147483647) return Fail("--id takes a positive number");
  long group = args.Has("--group") ? strtol(args.options["--group"].c_str(), nullptr, 10) : 0;

  SettingsStore store(args.SettingsPath());
  SettingsTextCodec codec = CodecFromStore(store);
  std::vector<std::string> device_texts = Devices(argc, argv);
  if (device_texts.size() > 4) return Fail("at most four devices");
  std::vector<uint64_t> devices;
  for (const std::string& text : device_texts) {
    uint64_t code;
    if (!ParseDevice(text, codec, &code)) return Fail("not a machine code: " + text);
    devices.push_back(code);
  }
  DatabaseSettings db_settings;
  LoadDatabaseSettings(store, &db_settings);
  MysqlConnection db;
  if (!db.Connect(db_settings.host, db_settings.user, db_settings.password, kDatabaseName))
    return Fail("cannot connect to the database: " + db.Error());
  if (!EnsureSchema(db)) return Fail(db.Error());
  std::string sql = "insert into user (id,groupid,name,passwd,tel,secflag,authflag,staflag,ctime,unitcnt,loginlimit) "
                    "values (" + std::to_string(id) + "," + std::to_string(group) + ",'" + db.Escape(name) + "','" +
                    db.Escape(password) + "','',0,0,0," + std::to_string(time(nullptr)) + ",0,'" +
                    codec.Encode(devices.data(), devices.size() * 8) + "') on duplicate key update name=values(name),"
                    "passwd=values(passwd),groupid=values(groupid),loginlimit=values(loginlimit)";
  // The statement carries the password, and a server's error text may quote
  // the statement's values: only the error number is shown.
  if (!db.Query(sql)) return Fail("cannot store the account: MySQL error " + std::to_string(db.Errno()));
  printf("account %s (id %ld) with %zu device(s)\n", name.c_str(), id, devices.size());
  return 0;
}
