// An organisation's long-lived database: `kasrv` with its tables in latin1
// (long MySQL's default), made and filled before this server first starts,
// holding the clients' UTF-8 bytes as they came. The server must talk to it
// byte for byte: a user with a Chinese name logs in, the user list, a
// friend message and object writes (a new object and a re-sent one under
// another name) carry exactly the bytes sent, and the rows hold exactly
// those bytes, as an older server left them. The run log says which
// character set was chosen.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/messages.h"
#include "crypto/checksum31.h"
#include "db/object_tables.h"
#include "db/schema.h"
#include "db/sql_runner.h"
#include "db_server_helpers.h"
#include "protocol/object_records.h"
#include "protocol/user_records.h"
#include "session_client.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kPc = 0x0606060606060606ull;
constexpr int64_t kZhang = 800001, kLi = 800002;
const std::string kZhangName = "张三", kLiName = "李四";

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

class Latin1Database : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kmap-latin1-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_port_ = ServerProcess::FreePort();
    ASSERT_TRUE(Database("start")) << "scripts/mariadb.sh could not start an instance";
    std::ifstream(dir_ / "db" / "password") >> password_;
    // The old installation: the database and every table in latin1, made
    // and filled before this server ever ran.
    ASSERT_TRUE(Connect()) << db_.Error();
    ASSERT_TRUE(db_.Query("alter database kasrv character set latin1 collate latin1_swedish_ci"))
        << db_.Error();
    ASSERT_TRUE(Connect()) << db_.Error();
    ASSERT_TRUE(EnsureSchema(db_)) << db_.Error();
    CreateObjectTables(db_);
    ASSERT_EQ(Text("select group_concat(distinct character_set_name) from information_schema.columns where "
                   "table_schema='kasrv' and table_name in ('user','msgnew','user_obj_0') and "
                   "character_set_name is not null"),
              "latin1");
    ASSERT_TRUE(AddUserAccount(db_, kZhang, kZhangName, kPc)) << db_.Error();
    ASSERT_TRUE(AddUserAccount(db_, kLi, kLiName, kPc)) << db_.Error();
    // The names are stored as the clients' UTF-8 bytes.
    ASSERT_EQ(Text("select hex(name) from user where id=" + std::to_string(kZhang)), Hex(kZhangName));
    // An installation older than the object trees' lock table.
    ASSERT_EQ(Text("select count(*) from information_schema.tables where table_schema='kasrv' and "
                   "table_name='user_obj_lock'"),
              "0");

    server_.AddSettings(DatabaseSettingsJson("127.0.0.1:" + std::to_string(db_port_), "kmap", password_));
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    ASSERT_TRUE(admin_.Connect("127.0.0.1", server_.port()));
    ASSERT_EQ(LogIn(admin_, Admin()).result, 112);
    ASSERT_TRUE(WaitForStatus(admin_, 2)) << server_.RunLog();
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
  bool Connect() { return db_.Connect("127.0.0.1:" + std::to_string(db_port_), "kmap", password_, "kasrv"); }
  std::string Text(const std::string& sql) {
    for (const SqlRow& row : SqlRows(db_, sql)) return row.Str(0);
    return "";
  }
  LoginOutcome LogInAs(KmClient& client, const std::string& name, int64_t id) {
    EXPECT_TRUE(client.Connect("127.0.0.1", server_.port()));
    LoginRequest request;
    request.name = name;
    request.password = "pw";
    request.prove_digest = false;
    request.machine_code = kPc;
    request.pc_flag = 1;
    request.desc1 = 300;
    request.user_id = id;
    return LogIn(client, request);
  }
  // Sends a request and returns its answer (code + 1), fenced by a time request.
  std::optional<ClientPacket> Exchange(KmClient& client, uint16_t cmd, int32_t param,
                                       const std::vector<uint8_t>& body) {
    std::optional<ClientPacket> answer;
    if (!client.Send(cmd, param, body.data(), body.size()) || !client.Send(CMD_GET_TIME, 0)) return answer;
    while (auto packet = client.Receive(10000)) {
      if (packet->head.nCmd == CMD_GET_TIME_REPLY) break;
      if (packet->head.nCmd == cmd + 1 && !answer) answer = packet;
    }
    return answer;
  }
  std::vector<uint8_t> ObjectBody(int64_t id, const std::string& name) {
    std::vector<uint8_t> data = {1, 2, 3, uint8_t(name.size())};
    tagObjHead h{};
    h.uoid = id;
    h.uoparentid = kRootGroupId;
    h.type = 7;
    h.mtime = 1700000000;
    h.md5 = Checksum31(data.data(), data.size());
    h.datalen = int32_t(data.size());
    CopyObjName(h.name, name);
    std::vector<uint8_t> body(sizeof h);
    std::memcpy(body.data(), &h, sizeof h);
    body.insert(body.end(), data.begin(), data.end());
    return body;
  }

  fs::path dir_;
  uint16_t db_port_ = 0;
  std::string password_;
  ServerProcess server_;
  KmClient admin_;
  MysqlConnection db_;
};

TEST_F(Latin1Database, NamesMessagesAndObjectsGoInAndComeOutByteForByte) {
  EXPECT_NE(server_.RunLog().find("Mysql tables in latin1"), std::string::npos) << server_.RunLog();

  // A Chinese name logs in; the login reply and the user list carry its bytes.
  KmClient zhang, li;
  LoginOutcome login = LogInAs(zhang, kZhangName, kZhang);
  ASSERT_EQ(login.result, 1) << server_.DiagLog();
  EXPECT_EQ(std::string(At<tagUserRecord>(login.body, 0).name), kZhangName);
  ASSERT_EQ(LogInAs(li, kLiName, kLi).result, 1);
  auto list = Exchange(zhang, CMD_USER_LIST, 0, {});
  ASSERT_TRUE(list);
  std::map<int32_t, std::string> names;
  for (size_t at = 0; at + sizeof(tagUserRecord) <= list->body.size(); at += sizeof(tagUserRecord)) {
    tagUserRecord u = At<tagUserRecord>(list->body, at);
    names[u.id] = std::string(u.name, strnlen(u.name, sizeof u.name));
  }
  EXPECT_EQ(names[int32_t(kZhang)], kZhangName);
  EXPECT_EQ(names[int32_t(kLi)], kLiName);

  // A friend message: stored as the bytes sent, fetched as they were.
  FndMsgRequest message;
  message.recipient = kZhang;
  message.text = "你好，世界 — ¿qué tal?";
  message.client_key = 77;
  auto sent = Exchange(li, CMD_SEND_FND_MSG, 0, MakeSendFndMsg(message));
  ASSERT_TRUE(sent);
  EXPECT_EQ(Text("select hex(msg) from msgnew where ownerid=" + std::to_string(kZhang)), Hex(message.text));
  zhang.Close();
  KmClient zhang_again;
  ASSERT_EQ(LogInAs(zhang_again, kZhangName, kZhang).result, 1);
  ASSERT_TRUE(zhang_again.Send(CMD_GET_SRV_MSG, 0));
  auto fetched = zhang_again.ReceiveCmd(CMD_SRV_MSG);
  ASSERT_TRUE(fetched);
  std::optional<MessageRecord> record = ParseMessageRecord(fetched->body);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->text, message.text);

  // Objects: a new one, then the same one re-sent under another name (an
  // update that must not be lost while the client is told it succeeded).
  ASSERT_TRUE(Exchange(zhang_again, CMD_GET_SRV_OBJ_LIMIT, 0, {}));
  tagObjGroup root{};
  root.uoid = kRootGroupId;
  root.mtime = 1700000000;
  CopyObjName(root.name, "根目录");
  std::vector<uint8_t> root_body(sizeof root);
  std::memcpy(root_body.data(), &root, sizeof root);
  ASSERT_TRUE(Exchange(zhang_again, CMD_SET_OBJ_GROUP_DATA, 0, root_body));
  EXPECT_EQ(
      Text("select hex(name) from user_obj_group_0 where userid=" + std::to_string(kZhang) + " and uoid=1"),
      Hex("根目录"));
  for (const std::string name : {"标记一", "标记二：改名"}) {
    SCOPED_TRACE(name);
    auto written = Exchange(zhang_again, CMD_SET_OBJ_DATA, 1, ObjectBody(5000, name));
    ASSERT_TRUE(written);
    EXPECT_EQ(At<int64_t>(written->body, 0), 5000);
    EXPECT_EQ(
        Text("select hex(name) from user_obj_0 where userid=" + std::to_string(kZhang) + " and uoid=5000"),
        Hex(name));
    std::vector<uint8_t> id(8);
    int64_t object = 5000;
    std::memcpy(id.data(), &object, 8);
    auto read = Exchange(zhang_again, CMD_GET_OBJ_DATA, 1, id);
    ASSERT_TRUE(read);
    tagObjHead head = At<tagObjHead>(read->body, 0);
    EXPECT_EQ(std::string(head.name), name);
  }
}

}  // namespace

namespace {

// The usual database (utf8mb4 tables): the run log says so too.
class Utf8Database : public DatabaseTest {};

TEST_F(Utf8Database, TheRunLogNamesTheCharacterSetChosen) {
  ASSERT_TRUE(EnsureSchema(db_)) << db_.Error();
  if (db_.tables_charset() != "utf8mb4") GTEST_SKIP() << "the test database is in " << db_.tables_charset();
  EXPECT_EQ(db_.text_charset(), "utf8mb4");
  ServerProcess server;
  server.AddSettings(DatabaseSettingsJson(config_));
  ASSERT_TRUE(server.Start()) << server.Stderr();
  std::string log;
  for (int waited = 0; waited < 100 && log.find("Success to Connect mysql server") == std::string::npos;
       ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = server.RunLog();
  }
  EXPECT_NE(log.find("Mysql tables in utf8mb4: texts are sent as utf8mb4"), std::string::npos) << log;
}

}  // namespace
