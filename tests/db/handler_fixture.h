// What the database handler tests share: a fake DbEffects that records what
// a handler does to other sessions, and a fixture whose connection sees
// private, empty account tables.
//
// The account tables are shadowed by temporary tables of the same name and
// schema: they exist on this test's connection only, so the handlers (which
// name the tables unqualified) see exactly the rows a test wrote, while
// other tests use the real tables of the shared test database in parallel.
#pragma once
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/attachment_spool.h"
#include "db/db_effects.h"
#include "db/db_handlers.h"
#include "db/schema.h"
#include "db/sql_runner.h"
#include "protocol/server_state.h"
#include "test_database.h"

// Stands in for the server's effects on other sessions: each call is appended to a public vector
// instead of reaching a socket, so a test runs a handler and then reads what it asked for. Only
// ids in `online` can be reached through SendToUser.
class FakeDbEffects : public DbEffects {
 public:
  // One admin broadcast; calls that pass no flags leave `flags` at its default of 1, and only
  // BroadcastToAdminsWithFlags records another value.
  struct Broadcast {
    uint16_t cmd;
    int32_t param;
    std::vector<uint8_t> body;
    uint8_t flags = 1;
  };
  struct Pushed {
    int64_t to;
    uint16_t cmd;
    uint8_t flags;
    int32_t param;
    std::vector<uint8_t> body;
  };

  void BroadcastToAdmins(uint16_t cmd, int32_t param, const void* body, size_t length) override {
    const auto* bytes = static_cast<const uint8_t*>(body);
    broadcasts.push_back({cmd, param, std::vector<uint8_t>(bytes, bytes + length)});
  }
  // Each call adds one entry to broadcasts and one to read_only_views, both `length` bytes long,
  // so the two vectors line up index by index only while no other kind of broadcast has been
  // recorded.
  void BroadcastToAdminsByLevel(uint16_t cmd, int32_t param, const void* body, const void* read_only_body,
                                size_t length) override {
    BroadcastToAdmins(cmd, param, body, length);
    const auto* bytes = static_cast<const uint8_t*>(read_only_body);
    read_only_views.push_back(std::vector<uint8_t>(bytes, bytes + length));
  }
  void SendToSession(int sock, int32_t serial, uint16_t cmd, uint8_t flags, int32_t param, const void* body,
                     size_t length) override {
    const auto* bytes = static_cast<const uint8_t*>(body);
    sent.push_back({sock, serial, cmd, flags, param, std::vector<uint8_t>(bytes, bytes + length)});
  }
  // Nothing runs here; answering true tells the handler the job was accepted, and the job waits in
  // `jobs`.
  bool RunDetached(DetachedJob job) override {
    jobs.push_back(std::move(job));
    return true;
  }
  bool IsOnline(int64_t id) override { return online.count(id) > 0; }
  bool SendToUser(int64_t id, uint16_t cmd, uint8_t flags, int32_t param, const void* body,
                  size_t length) override {
    // An id outside `online` is refused and leaves `pushed` unchanged, which is how a test makes a
    // recipient offline.
    if (!online.count(id)) return false;
    const auto* bytes = static_cast<const uint8_t*>(body);
    pushed.push_back({id, cmd, flags, param, std::vector<uint8_t>(bytes, bytes + length)});
    return true;
  }
  void BroadcastToAdminsWithFlags(uint16_t cmd, uint8_t flags, int32_t param, const void* body,
                                  size_t length) override {
    const auto* bytes = static_cast<const uint8_t*>(body);
    broadcasts.push_back({cmd, param, std::vector<uint8_t>(bytes, bytes + length), flags});
  }
  void WriteRunLog(const std::string& line) override { run_log.push_back(line); }
  std::string MachineCodeText(uint64_t code) override { return codec.MachineCodeToText(code); }
  SettingsTextCodec Codec() override { return codec; }
  // Built from `state` on each call, so a test that changes `state` before running a handler
  // changes what the handler sends.
  std::vector<uint8_t> ClientState() override { return ClientServerState(state); }
  // A private upload folder per fake, removed with the last copy.
  AttachmentSpool& Attachments() override {
    // Made on the first call only. mkdtemp fills in the XXXXXX of `pattern` itself; if it fails,
    // `base` is empty, the spool gets an empty root and the deleter removes nothing. The spool
    // works in base/atta_tmp, while the deleter removes all of base.
    if (!spool) {
      char pattern[] = "/tmp/kmap-spool-XXXXXX";
      std::string base = mkdtemp(pattern) ? pattern : "";
      spool.reset(new AttachmentSpool(base.empty() ? "" : base + "/atta_tmp"), [base](AttachmentSpool* s) {
        if (!base.empty()) std::filesystem::remove_all(base);
        delete s;
      });
    }
    return *spool;
  }

  // True when one run-log line contains `text`.
  bool Logged(const std::string& text) const {
    // Matches a substring anywhere in a line; an empty run log gives false.
    for (const std::string& line : run_log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // One reply aimed at a session by socket and serial, as SendToSession records it, unlike Pushed,
  // which is aimed at a user id.
  struct Sent {
    int sock;
    int32_t serial;
    uint16_t cmd;
    uint8_t flags;
    int32_t param;
    std::vector<uint8_t> body;
  };

  std::vector<Broadcast> broadcasts;
  std::vector<std::vector<uint8_t>> read_only_views;  // per BroadcastToAdminsByLevel, the read-only body
  std::vector<Sent> sent;
  std::vector<DetachedJob> jobs;  // run by the test on its own connection
  std::vector<Pushed> pushed;
  std::set<int64_t> online;
  std::vector<std::string> run_log;
  SettingsTextCodec codec;
  tagServerState state{};
  std::shared_ptr<AttachmentSpool> spool;
};

// Gives each test a connection on which the account tables start empty; every table not named by
// IsAccountTable is the shared real one.
class DbHandlerTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in the base setup means db_ cannot be used, so nothing more is tried.
    if (HasFatalFailure()) return;
    // The real tables are made first; the temporary copies made below then hide those of the same
    // name on this connection only.
    ASSERT_TRUE(EnsureSchema(db_)) << db_.Error();
    for (const SchemaTable& table : SchemaTables()) {
      if (!IsAccountTable(table.name)) continue;
      for (std::string statement : table.statements) {
        // "create table " is 13 characters, so only the statement's head is swapped and the column
        // list stays as in the schema; the table's other statements run unchanged against the
        // temporary copy.
        if (statement.rfind("create table ", 0) == 0) statement.replace(0, 13, "create temporary table ");
        ASSERT_TRUE(db_.Query(statement)) << statement << ": " << db_.Error();
      }
    }
  }

  static bool IsAccountTable(const std::string& name) {
    return name == "user" || name == "user_detail" || name == "user_sta_set" || name == "user_sta" ||
           name == "ugroup";
  }

  // Replaces a private table with one that breaks the handlers' statements.
  void BreakTable(const std::string& name, const std::string& columns) {
    // Drops only the temporary copy, so the shared real table is never touched; the replacement is
    // temporary too.
    ASSERT_TRUE(db_.Query("drop temporary table " + name));
    ASSERT_TRUE(db_.Query("create temporary table " + name + " (" + columns + ")")) << db_.Error();
  }

  void AddUser(int32_t id, const std::string& name, const std::string& passwd,
               const std::vector<uint64_t>& devices = {}, int32_t group = 0) {
    // The phone becomes 555- plus the id, e.g. id 7 gives 555-7. Each device takes 8 bytes before
    // encoding, so two devices encode 16 bytes and none encodes 0.
    ASSERT_TRUE(
        db_.Query("insert into user (id,groupid,name,passwd,tel,secflag,authflag,staflag,ctime,unitcnt,"
                  "loginlimit) values (" +
                  std::to_string(id) + "," + std::to_string(group) + ",'" + db_.Escape(name) + "','" +
                  db_.Escape(passwd) + "','555-" + std::to_string(id) + "',0,3,4,0,0,'" +
                  effects_.codec.Encode(devices.data(), devices.size() * 8) + "')"))
        << db_.Error();
  }
  int32_t AddGroup(int32_t parent, const std::string& name) {
    // EXPECT rather than ASSERT because this function returns a value; the result is the
    // auto-increment id of the new row.
    EXPECT_TRUE(db_.Query("insert into ugroup(parentid,name,secflag,staflag) values (" +
                          std::to_string(parent) + ",'" + db_.Escape(name) + "',0,0)"))
        << db_.Error();
    return int32_t(mysql_insert_id(db_.handle()));
  }

  // A request as a session hands it over: the payload and one zero byte.
  static DbRequest Request(uint16_t cmd, const void* body, size_t length, int64_t my_id = 0,
                           int login_kind = 1, int readonly_level = 0) {
    // Fixed socket, token, peer and clock, so replies and stored times can be compared with
    // constants; the added zero byte makes the body one byte longer than `length`.
    DbRequest r;
    r.sock = 77;
    r.token = 5;
    r.cmd = cmd;
    const auto* bytes = static_cast<const uint8_t*>(body);
    r.body.assign(bytes, bytes + length);
    r.body.push_back(0);
    r.my_id = my_id;
    r.login_kind = login_kind;
    r.readonly_level = readonly_level;
    r.peer = "192.0.2.7";
    r.now = 2000000000;
    return r;
  }
  DbReply Run(const DbRequest& r) {
    // A command with no handler fails the test and gives an empty reply, so the caller's checks
    // fail rather than crash.
    DbHandler handler = FindDbHandler(r.cmd);
    EXPECT_NE(handler, nullptr) << r.cmd;
    return handler ? handler(r, db_, effects_) : DbReply{};
  }

  int64_t Number(const std::string& sql) {
    // Starts at 0, so the result is 0 when the helper writes nothing into it.
    int64_t v = 0;
    DoAndGetSqlTowValue(db_, sql, &v, nullptr);
    return v;
  }

  FakeDbEffects effects_;
};

template <typename Record>
std::vector<Record> Records(const ReplyPacket& packet) {
  // Whole records only: a 20-byte body read as 8-byte records gives two, and the last 4 bytes are
  // dropped. memcpy copies the bytes into properly aligned storage.
  std::vector<Record> out(packet.body.size() / sizeof(Record));
  if (!out.empty()) std::memcpy(out.data(), packet.body.data(), out.size() * sizeof(Record));
  return out;
}
