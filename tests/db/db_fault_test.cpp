// A database that dies under load: a MariaDB instance of the test's own is
// killed (SIGKILL) and started again while a user sends position reports,
// friend messages and object writes through a real server. What the server acknowledged must
// be stored, and the server must reconnect by itself.
//
// KMAP_FAULT_ROUNDS (default 20) sets the rounds before and after the outage;
// a larger value is the long form run by hand.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "client/messages.h"
#include "crypto/checksum31.h"
#include "db/object_tables.h"
#include "db/sql_runner.h"
#include "db_server_helpers.h"
#include "session_client.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kPc = 0x0404040404040404ull;
constexpr int64_t kUser = 700001, kFriend = 700002;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// What the client saw acknowledged, and how many requests went unanswered.
struct Acknowledged {
  std::set<uint32_t> reports;               // report times answered by 726
  std::map<int64_t, std::string> messages;  // message ids answered by 32, with their texts
  std::map<int64_t, uint32_t> objects;      // object ids answered by 336, with their checksums
  int unanswered = 0;
};

class DatabaseFault : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kmap-db-fault-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_port_ = ServerProcess::FreePort();
    ASSERT_TRUE(Database("start")) << "scripts/mariadb.sh could not start an instance";
    password_ = ReadFile(dir_ / "db" / "password");
    server_.AddSettings(DatabaseSettingsJson("127.0.0.1:" + std::to_string(db_port_), "kmap", password_));
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    ASSERT_TRUE(admin_.Connect("127.0.0.1", server_.port()));
    ASSERT_EQ(LogIn(admin_, Admin()).result, 112);
    ASSERT_TRUE(WaitForStatus(admin_, 2)) << server_.RunLog();  // the server has made its tables
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(AddUserAccount(db_, kUser, "fault", kPc)) << db_.Error();
    // A store interval of 1 s; the reports are 2 s apart, so each is stored.
    ASSERT_TRUE(
        db_.Query("insert into user_sta_set values (" + std::to_string(kUser) + ",9,1,3650,1,5,0,0,0,0)"))
        << db_.Error();
    LogInUser();
    MakeRootFolder();
  }

  void TearDown() override {
    server_.Stop();
    Database("stop");
    fs::remove_all(dir_);
  }

  bool Database(const std::string& action) {
    const std::string command = std::string(KMAP_SOURCE_DIR) + "/scripts/mariadb.sh " + action + " " +
                                (dir_ / "db").string() + " " + std::to_string(db_port_) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  void KillDatabase() {
    const pid_t pid = pid_t(std::atol(ReadFile(dir_ / "db" / "mysqld.pid").c_str()));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    for (int waited = 0; waited < 10000 && kill(pid, 0) == 0; waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  bool Connect() { return db_.Connect("127.0.0.1:" + std::to_string(db_port_), "kmap", password_, "kasrv"); }

  void LogInUser() {
    ASSERT_TRUE(user_.Connect("127.0.0.1", server_.port()));
    LoginRequest request;
    request.name = "fault";
    request.password = "pw";
    request.prove_digest = false;
    request.machine_code = kPc;
    request.pc_flag = 1;
    request.desc1 = 300;
    request.user_id = kUser;
    ASSERT_EQ(LogIn(user_, request).result, 1);
    ASSERT_TRUE(user_.ReceiveCmd(CMD_SERVER_STATE));
  }

  // The object tables and the root group that new objects go into.
  void MakeRootFolder() {
    ASSERT_TRUE(Exchange(CMD_GET_SRV_OBJ_LIMIT, {}, ReplyCode(CMD_GET_SRV_OBJ_LIMIT)));
    tagObjGroup root{};
    root.uoid = 1;
    root.mtime = 1700000000;
    CopyObjName(root.name, "Root");
    std::vector<uint8_t> body(sizeof root);
    std::memcpy(body.data(), &root, sizeof root);
    ASSERT_TRUE(Exchange(CMD_SET_OBJ_GROUP_DATA, body, ReplyCode(CMD_SET_OBJ_GROUP_DATA)));
  }

  // Sends `cmd` and then a time query; the session handles its packets in
  // order, so whatever answers `cmd` arrives before the time. Returns the
  // answer to `cmd`, if any.
  std::optional<ClientPacket> Exchange(uint16_t cmd, const std::vector<uint8_t>& body, uint16_t reply_cmd) {
    std::optional<ClientPacket> answer;
    if (!user_.Send(cmd, 0, body.data(), body.size()) || !user_.Send(CMD_GET_TIME, 0)) return answer;
    while (auto packet = user_.Receive(30000)) {
      if (packet->head.nCmd == CMD_GET_TIME_REPLY) return answer;
      if (packet->head.nCmd == reply_cmd) answer = packet;
    }
    ADD_FAILURE() << "no time answer: the session is stuck";
    return answer;
  }

  // One report and one message; returns true when both were acknowledged.
  bool Round(Acknowledged& seen) {
    const uint32_t time = next_time_;
    next_time_ += 2;
    std::vector<uint8_t> report = MakePositionReport(30.25, 114.5, 12, 3, time, true);
    const bool stored = Exchange(CMD_COMP_SEND_STA, report, CMD_COMP_SEND_STA_REPLY).has_value();
    if (stored) seen.reports.insert(time);

    FndMsgRequest message;
    message.recipient = kFriend;
    message.text = "round " + std::to_string(time);
    message.client_key = time;
    std::optional<ClientPacket> sent =
        Exchange(CMD_SEND_FND_MSG, MakeSendFndMsg(message), CMD_SEND_FND_MSG_REPLY);
    if (sent && sent->body.size() == 24) {
      int64_t answer[3];
      std::memcpy(answer, sent->body.data(), sizeof answer);
      seen.messages[answer[2]] = message.text;
    }
    std::vector<uint8_t> data(200, uint8_t(time));
    tagObjHead head{};
    head.uoparentid = 1;  // a new object (id 0) in the root group
    head.type = 7;
    head.mtime = time;
    head.md5 = Checksum31(data.data(), data.size());
    head.datalen = int32_t(data.size());
    CopyObjName(head.name, "mark " + std::to_string(time));
    std::vector<uint8_t> object(sizeof head);
    std::memcpy(object.data(), &head, sizeof head);
    object.insert(object.end(), data.begin(), data.end());
    std::optional<ClientPacket> written = Exchange(CMD_SET_OBJ_DATA, object, ReplyCode(CMD_SET_OBJ_DATA));
    int64_t id = 0;
    if (written && written->body.size() >= 8) std::memcpy(&id, written->body.data(), 8);
    if (id > 0) seen.objects[id] = head.md5;

    const bool acknowledged = stored && sent && id > 0;
    if (!acknowledged) ++seen.unanswered;
    return acknowledged;
  }

  static int Rounds() {
    const char* rounds = std::getenv("KMAP_FAULT_ROUNDS");
    return rounds ? std::max(1, std::atoi(rounds)) : 20;
  }

  fs::path dir_;
  uint16_t db_port_ = 0;
  std::string password_;
  ServerProcess server_;
  KmClient admin_, user_;
  MysqlConnection db_;
  uint32_t next_time_ = uint32_t(::time(nullptr)) - 100000;
};

TEST_F(DatabaseFault, AcknowledgedWritesSurviveAKilledDatabaseAndTheServerReconnects) {
  Acknowledged seen;
  for (int i = 0; i < Rounds(); ++i) EXPECT_TRUE(Round(seen)) << "before the outage, round " << i;

  KillDatabase();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(Round(seen)) << "nothing is acknowledged while the database is down";

  ASSERT_TRUE(Database("start"));
  bool recovered = false;
  for (auto start = std::chrono::steady_clock::now();
       !recovered && std::chrono::steady_clock::now() - start < std::chrono::seconds(60);)
    recovered = Round(seen);
  ASSERT_TRUE(recovered) << "no write acknowledged within a minute of the restart\n" << server_.RunLog();
  for (int i = 0; i < Rounds(); ++i) EXPECT_TRUE(Round(seen)) << "after the restart, round " << i;

  EXPECT_EQ(server_.WaitForExit(0), -1) << "the server keeps running through the outage";
  const std::string log = server_.RunLog();
  EXPECT_NE(log.find("Error, Mysql server has gone away, try to reconnect"), std::string::npos) << log;
  EXPECT_NE(log.find("Mysql server has gone away, reconnect OK"), std::string::npos) << log;

  // Every acknowledged write is stored, with what was sent.
  ASSERT_TRUE(Connect()) << db_.Error();
  std::set<uint32_t> stored_reports;
  for (const SqlRow& row : SqlRows(db_, "select lltime from user_sta where id=" + std::to_string(kUser)))
    stored_reports.insert(uint32_t(row.Int64(0)));
  for (uint32_t time : seen.reports)
    EXPECT_TRUE(stored_reports.count(time)) << "report " << time << " acknowledged, not stored";
  std::map<int64_t, std::string> stored_messages;
  for (const SqlRow& row :
       SqlRows(db_, "select msgid,msg from msgnew where senderid=" + std::to_string(kUser)))
    stored_messages[row.Int64(0)] = row.Str(1, 4096);
  for (const auto& [id, text] : seen.messages) {
    auto found = stored_messages.find(id);
    ASSERT_NE(found, stored_messages.end()) << "message " << id << " acknowledged, not stored";
    EXPECT_EQ(found->second, text);
  }
  std::map<int64_t, uint32_t> stored_objects;
  for (const SqlRow& row : SqlRows(db_, "select uoid,md5 from user_obj_" + std::to_string(kObjTableSuffix) +
                                            " where userid=" + std::to_string(kUser)))
    stored_objects[row.Int64(0)] = uint32_t(row.Int64(1));
  for (const auto& [id, md5] : seen.objects) {
    auto found = stored_objects.find(id);
    ASSERT_NE(found, stored_objects.end()) << "object " << id << " acknowledged, not stored";
    EXPECT_EQ(found->second, md5);
  }
  std::printf("acknowledged and found stored: %zu reports, %zu messages, %zu objects; %d rounds unanswered\n",
              seen.reports.size(), seen.messages.size(), seen.objects.size(), seen.unanswered);
  EXPECT_GE(seen.reports.size(), size_t(2 * Rounds() + 1));
  EXPECT_GE(seen.objects.size(), size_t(2 * Rounds() + 1));
  EXPECT_GE(seen.unanswered, 5);
}

}  // namespace
