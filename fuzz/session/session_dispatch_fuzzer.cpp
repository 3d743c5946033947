// One packet from one kind of peer, through the session's dispatch and, for
// the rows served on the database side, through the database handler against
// a real MariaDB database.
//
// Per input a fresh session is made on one end of a socket pair (the other
// end is drained and discarded), answers the key challenge and logs in as
// the input's head asks: consoles and anonymous clients with a real login
// packet, a user with the grant the database side gives on a good login.
// Then the fuzzed packet goes to Session::DealCmd. A request the session
// hands over is run at once by its handler on the fuzzer's own database
// connection, with effects on other sessions discarded, and its reply goes
// back through Session::FinishDbRequest, as the database thread does.
//
// The database comes from KMAP_DB_HOST, KMAP_DB_USER and KMAP_DB_PASSWORD
// (scripts/mariadb.sh env); the work is done in the database
// KMAP_FUZZ_DB_NAME (default kmap_fuzz), which must exist and be granted to
// that account (scripts/run-fuzz.sh does both). Without a reachable database
// the fuzzer aborts. Every kRowsResetEvery inputs the tables are emptied and
// the two accounts written again, so the data stays small.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "config/service_settings.h"
#include "db/attachment_spool.h"
#include "db/db_effects.h"
#include "db/db_handlers.h"
#include "db/mysql_connection.h"
#include "db/object_tables.h"
#include "db/schema.h"
#include "foundation/diag_log.h"
#include "foundation/run_log.h"
#include "fuzz/session/fuzz_input.h"
#include "net/engine.h"
#include "net/packet.h"
#include "protocol/command_codes.h"
#include "protocol/login_record.h"
#include "protocol/server_state.h"
#include "session/server_control.h"
#include "session/session.h"
#include "session/session_context.h"

namespace {

using namespace session_fuzz;

constexpr uint32_t kLoopbackNetworkOrder = 0x0100007F;
constexpr const char* kAdminDigest = "fuzz-admin-digest";
constexpr const char* kReadOnlyDigest = "fuzz-readonly-digest";
constexpr int kRowsResetEvery = 2000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "session_dispatch fuzzer: %s\n", what.c_str());
  std::abort();
}

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Holds the request a session hands over until the input's packet is dealt
// with; the fuzzer then runs it as a database thread would.
struct HeldDbQueue : DbQueue {
  bool Submit(DbRequest request) override {
    held.push_back(std::move(request));
    return true;
  }
  std::deque<DbRequest> held;
};

// Effects on other sessions go nowhere: no other session exists.
class DiscardingEffects : public DbEffects {
 public:
  explicit DiscardingEffects(const std::string& spool_folder) : spool_(spool_folder) {}
  void BroadcastToAdmins(uint16_t, int32_t, const void*, size_t) override {}
  void BroadcastToAdminsByLevel(uint16_t, int32_t, const void*, const void*, size_t) override {}
  void SendToSession(int, int32_t, uint16_t, uint8_t, int32_t, const void*, size_t) override {}
  // The self-test's job is not run: it would outlive the input.
  bool RunDetached(DetachedJob) override { return true; }
  bool IsOnline(int64_t) override { return false; }
  bool SendToUser(int64_t, uint16_t, uint8_t, int32_t, const void*, size_t) override { return false; }
  void BroadcastToAdminsWithFlags(uint16_t, uint8_t, int32_t, const void*, size_t) override {}
  AttachmentSpool& Attachments() override { return spool_; }
  void WriteRunLog(const std::string&) override {}
  std::string MachineCodeText(uint64_t code) override { return codec_.MachineCodeToText(code); }
  SettingsTextCodec Codec() override { return codec_; }
  std::vector<uint8_t> ClientState() override { return ClientServerState(tagServerState{}); }

 private:
  AttachmentSpool spool_;
  SettingsTextCodec codec_;
};

// The console's settings writes change nothing; uploads land in a private
// folder and are never installed.
class InertControl : public ServerControl {
 public:
  explicit InertControl(std::string folder) : folder_(std::move(folder)) {}
  void WriteMapServiceSettings(const tagServerState&, const std::vector<MapClientEntry>&) override {}
  void WriteDatabaseSettings(const tagDbSettingsRecord&) override {}
  void WriteLoginMap(const tagServerState&) override {}
  std::string ProgramDirectory() override { return folder_; }
  bool ReplaceProgram(const std::string&, std::string* error) override {
    *error = "not installed by the fuzzer";
    return false;
  }
  void Relaunch() override {}

 private:
  std::string folder_;
};

class Harness {
 public:
  Harness()
      : scratch_(MakeScratch()),
        log_(RunLogSettings{scratch_ + "/run.log", 1}),
        engine_([] { return nullptr; }),
        context_(&engine_, &log_, nullptr),
        effects_(scratch_ + "/atta_tmp"),
        control_(scratch_ + "/program") {
    SetLogMask(0);
    if (!engine_.Prepare()) Fail("the engine's client table could not be prepared");
    std::filesystem::create_directories(scratch_ + "/program");
    if (!effects_.Attachments().Prepare()) Fail("no attachment folder under " + scratch_);

    MapServiceSettings map{};
    map.anonymous_on = 1;
    DatabaseSettings db{};
    db.user_service_on = db.user_logins_allowed = 1;
    context_.SetServiceSettings(map, db, nullptr, 0);
    context_.db_status = kDbStatusConnected;
    context_.SetDbQueue(&queue_);
    context_.SetControl(&control_);
    SetConsoleLevel(0);

    ConnectDatabase();
    ResetRows();
  }

  ~Harness() { std::filesystem::remove_all(scratch_); }

  void Run(const uint8_t* data, size_t size) {
    if (size < kHeadSize) return;
    if (++inputs_ % kRowsResetEvery == 0) ResetRows();
    const Head head = ReadHead(data);
    std::vector<uint8_t> body(data + kHeadSize, data + size);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) Fail("socketpair failed");
    auto* session = new Session(&context_);
    session->Attach(&engine_, fds[0], kLoopbackNetworkOrder);
    engine_.LockSlot(fds[0]);
    engine_.SetSlot(fds[0], session);

    bool open = Deal(session, CMD_CONNECTION_ACCEPTED, 0, {}, 0) >= 0 && LogIn(session, head.peer);
    if (open) {
      open = Deal(session, head.cmd, head.param, body, (head.flags & kPlainPacket) ? 0 : 1) >= 0;
      if (open) RunHeldRequests(session);
    }
    queue_.held.clear();
    Drain(fds[1]);
    // Closed here whatever the packet's result, as the engine closes a
    // session that asked for it; the slot is emptied and the socket closed.
    // With one thread nothing else can take the slot.
    if (engine_.SlotConnection(fds[0]) != session) Fail("the session left its slot");
    session->Close();
    engine_.UnlockSlot(fds[0]);
    close(fds[1]);
    // An upload in progress belongs to the session.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_ + "/program", ignored))
      std::filesystem::remove(entry.path(), ignored);
  }

 private:
  static std::string MakeScratch() {
    char pattern[] = "/tmp/kmap-fuzz-session-XXXXXX";
    if (!mkdtemp(pattern)) Fail("no scratch folder");
    return pattern;
  }

  void ConnectDatabase() {
    const std::string host = Env("KMAP_DB_HOST");
    const std::string user = Env("KMAP_DB_USER");
    const std::string name = Env("KMAP_FUZZ_DB_NAME", "kmap_fuzz");
    if (host.empty() || user.empty())
      Fail(
          "KMAP_DB_HOST/KMAP_DB_USER are not set; run it through scripts/run-fuzz.sh, which starts a private "
          "MariaDB instance");
    if (!db_.Connect(host, user, Env("KMAP_DB_PASSWORD"), name))
      Fail("cannot reach database " + name + " at " + host + ": " + db_.Error());
    if (!EnsureSchema(db_)) Fail("cannot create the tables: " + db_.Error());
    CreateObjectTables(db_);
  }

  void Query(const std::string& sql) {
    if (!db_.Query(sql)) Fail(sql + ": " + db_.Error());
    if (MYSQL_RES* result = mysql_store_result(db_.handle())) mysql_free_result(result);
  }

  // Empties every table and writes the user and a friend in one group.
  void ResetRows() {
    if (!db_.Query("show tables")) Fail("show tables: " + db_.Error());
    std::vector<std::string> tables;
    if (MYSQL_RES* result = mysql_store_result(db_.handle())) {
      while (MYSQL_ROW row = mysql_fetch_row(result)) tables.push_back(row[0]);
      mysql_free_result(result);
    }
    for (const std::string& table : tables) Query("delete from `" + table + "`");
    Query("insert into ugroup(id,parentid,name,secflag,staflag) values (7,0,'fuzz group',0,0)");
    for (auto [id, name] : {std::pair{kUserId, kUserName}, std::pair{kFriendId, kFriendName}})
      Query(
          "insert into user (id,groupid,name,passwd,tel,secflag,authflag,staflag,ctime,unitcnt,loginlimit) "
          "values (" +
          std::to_string(id) + ",7,'" + name + "','" + name + "','555-" + std::to_string(id) +
          "',0,3,4,0,0,'')");
    std::error_code ignored;
    std::filesystem::remove_all(effects_.Attachments().folder(), ignored);
    if (!effects_.Attachments().Prepare()) Fail("no attachment folder under " + scratch_);
  }

  // Read-only consoles log in with the read-only password; realtime
  // commands stay open to them at level 1 only.
  void SetConsoleLevel(int level) {
    if (level == console_level_) return;
    LoginSettings login{};
    std::strcpy(login.admin_pwd, kAdminDigest);
    std::strcpy(login.readonly_pwd, kReadOnlyDigest);
    login.readonly_realtime = level == 1;
    context_.SetLoginSettings(login);
    console_level_ = level;
  }

  bool LogIn(Session* session, uint8_t peer) {
    if (peer == kNotLoggedIn) return true;
    tagLogin login{};
    login.nMachineCode = 0x1234;
    const bool console = peer == kConsole || peer == kReadOnlyRealtime || peer == kReadOnly;
    const char* name = console ? kAdminLoginName : peer == kUser ? kUserName : "";
    std::memcpy(login.szName, name, std::strlen(name));
    if (console) {
      SetConsoleLevel(peer == kConsole ? 0 : peer == kReadOnlyRealtime ? 1 : 2);
      PasswordProof(name, peer == kConsole ? kAdminDigest : kReadOnlyDigest, session->Key(), login.proof);
    }
    std::vector<uint8_t> body(sizeof login);
    std::memcpy(body.data(), &login, sizeof login);
    if (Deal(session, CMD_LOGIN, 0, body, 1) < 0) return false;
    if (peer == kUser) {
      // The user's login was handed over; answer it as a good login does.
      if (queue_.held.size() != 1) Fail("a user login was not handed to the database side");
      queue_.held.clear();
      DbReply granted;
      // Reports are stored once a minute and forwarded live, so a position
      // report reaches both its store and its forward.
      granted.login = UserLoginGrant{kUserId, kUserId, kUserName, 0, 60, true, 1};
      session->FinishDbRequest(granted);
    }
    const int kind = peer == kAnonymous ? kLoginAnonymous : peer == kUser ? kLoginUser : kLoginAdmin;
    if (session->LoginKind() != kind) Fail("the harness's login as peer " + std::to_string(peer) + " failed");
    return true;
  }

  // The requests the session handed over, one at a time as the session
  // resumes, each answered through FinishDbRequest.
  void RunHeldRequests(Session* session) {
    while (!queue_.held.empty()) {
      DbRequest request = std::move(queue_.held.front());
      queue_.held.pop_front();
      request.now = static_cast<uint32_t>(time(nullptr));
      DbReply reply;
      if (DbHandler handler = FindDbHandler(request.cmd)) reply = handler(request, db_, effects_);
      if (session->WaitToken() == request.token) session->FinishDbRequest(reply);
      if (!db_.Ping()) Fail("lost the database: " + db_.Error());
    }
  }

  static int Deal(Session* session, uint16_t cmd, int32_t param, const std::vector<uint8_t>& body,
                  uint8_t flag) {
    Packet* skb = NewPacket(body.size());
    if (!skb) Fail("no packet buffer");
    PacketHeader head{};
    head.nMsgLen = int32_t(body.size());
    head.nFlag = flag;
    head.nCmd = cmd;
    head.nParam = param;
    skb->SetHead(head);
    if (!body.empty()) std::memcpy(skb->Body(), body.data(), body.size());
    int result = session->DealCmd(skb);
    FreePacket(skb);
    return result;
  }

  static void Drain(int fd) {
    uint8_t buf[65536];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }

  std::string scratch_;
  RunLog log_;
  Engine engine_;
  SessionContext context_;
  HeldDbQueue queue_;
  DiscardingEffects effects_;
  InertControl control_;
  MysqlConnection db_;
  int console_level_ = -1;
  uint64_t inputs_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  harness->Run(data, size);
  return 0;
}
