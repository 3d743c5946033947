// Positions and friend messages through a real server process and the
// private MariaDB instance: the store interval and live forwarding, messages
// between users and to the consoles, and a cancelled extension download.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "client/messages.h"
#include "db/sql_runner.h"
#include "db_server_helpers.h"
#include "protocol/admin_records.h"
#include "protocol/server_state.h"
#include "session_client.h"

namespace {

constexpr uint64_t kPc = 0x0303030303030303ull;

class PositionMessageService : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    base_ = 300000 + (getpid() % 50000) * 10;  // ids of this test process only
    Cleanup();
    server_.AddSettings(DatabaseSettingsJson(config_));
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    for (KmClient* admin : {&admin_, &admin2_}) {
      ASSERT_TRUE(admin->Connect("127.0.0.1", server_.port()));
      ASSERT_EQ(LogIn(*admin, Admin()).result, 112);
    }
    ASSERT_TRUE(WaitForDatabase()) << server_.RunLog();
  }
  void TearDown() override { Cleanup(); }

  void Cleanup() {
    const std::string range = " between " + std::to_string(base_) + " and " + std::to_string(base_ + 9);
    db_.Query("delete from user where id" + range);
    db_.Query("delete from user_sta_set where id" + range);
    db_.Query("delete from user_sta where id" + range);
    db_.Query("delete from msgext where msgid in (select msgid from msgnew where senderid" + range + ")");
    db_.Query("delete from msgnew where senderid" + range + " or ownerid" + range);
  }

  bool WaitForDatabase() {
    for (int waited = 0; waited < 10000; waited += 50) {
      if (admin_.Send(CMD_ADMIN_GET_SETTINGS, 0))
        if (auto state = admin_.ReceiveCmd(CMD_ADMIN_GET_SETTINGS_REPLY);
            state && state->body.size() >= kServerStateSize) {
          int32_t status;
          std::memcpy(&status, &state->body[offsetof(tagServerState, nDbStatus)], 4);
          if (status == 2) return true;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  int64_t Id(int offset) const { return base_ + offset; }

  // A user account `offset` with its own name, password "pw" and the PC
  // machine code, logged in on `client` as a client of version 300.
  void LogInUser(KmClient& client, int offset) {
    const std::string id = std::to_string(Id(offset));
    AddUserAccount(db_, Id(offset), "pm" + id, kPc);
    ASSERT_TRUE(client.Connect("127.0.0.1", server_.port()));
    LoginRequest request;
    request.name = "pm" + id;
    request.password = "pw";
    request.prove_digest = false;
    request.machine_code = kPc;
    request.pc_flag = 1;
    request.desc1 = 300;
    request.user_id = Id(offset);
    ASSERT_EQ(LogIn(client, request).result, 1);
    ASSERT_TRUE(client.ReceiveCmd(CMD_SERVER_STATE));
  }

  // The commands `client` receives up to the answer of a time query, which
  // comes after every reply to what was sent before it.
  static std::vector<uint16_t> ReceivedUntilTime(KmClient& client,
                                                 std::vector<ClientPacket>* packets = nullptr) {
    std::vector<uint16_t> cmds;
    if (!client.Send(CMD_GET_TIME, 0)) return cmds;
    while (auto packet = client.Receive()) {
      if (packet->head.nCmd == CMD_GET_TIME_REPLY) break;
      cmds.push_back(packet->head.nCmd);
      if (packets) packets->push_back(*packet);
    }
    return cmds;
  }

  int64_t Number(const std::string& sql) { return DoAndGetSqlRowNum64(db_, sql); }

  int base_ = 0;
  ServerProcess server_;
  KmClient admin_, admin2_;
};

TEST_F(PositionMessageService, ReportsInsideTheStoreIntervalAreForwardedButNotStored) {
  const std::string id = std::to_string(Id(0));
  ASSERT_TRUE(db_.Query("insert into user_sta_set values (" + id + ",9,30,3650,1,5,0,0,0,0)")) << db_.Error();
  KmClient user;
  LogInUser(user, 0);
  const uint32_t t0 = uint32_t(time(nullptr)) - 1000;
  const struct {
    uint32_t time;
    bool stored;
  } reports[] = {{t0, true}, {t0 + 10, false}, {t0 + 30, false}, {t0 + 31, true}, {t0 + 31, false}};
  for (const auto& r : reports) {
    SCOPED_TRACE(r.time - t0);
    std::vector<uint8_t> body = MakePositionReport(30.25, 114.5, 12, 3, r.time, true);
    ASSERT_TRUE(user.Send(CMD_COMP_SEND_STA, 0, body.data(), body.size()));
    std::vector<ClientPacket> replies;
    std::vector<uint16_t> cmds = ReceivedUntilTime(user, &replies);
    EXPECT_EQ(cmds, r.stored ? std::vector<uint16_t>{CMD_COMP_SEND_STA_REPLY} : std::vector<uint16_t>{})
        << "726 only when the report was handed over for storing";
    if (!replies.empty()) EXPECT_EQ(replies[0].head.nParam, 1);
    for (KmClient* admin : {&admin_, &admin2_}) {
      auto live = admin->ReceiveCmd(CMD_COMP_SEND_STA);
      ASSERT_TRUE(live) << "every console sees every report";
      EXPECT_EQ(live->head.nParam, 1);
      ASSERT_EQ(live->body.size(), 56u);
      int64_t who;
      int32_t value;
      std::memcpy(&who, live->body.data(), 8);
      std::memcpy(&value, live->body.data() + 8, 4);
      EXPECT_EQ(who, Id(0));
      EXPECT_EQ(value, 5);
      EXPECT_TRUE(std::equal(body.begin(), body.end(), live->body.begin() + 16));
    }
  }
  EXPECT_EQ(Number("select count(*) from user_sta where id=" + id), 2);
  EXPECT_EQ(Number("select count(*) from user_sta where id=" + id + " and lltime in (" + std::to_string(t0) +
                   "," + std::to_string(t0 + 31) + ")"),
            2);
}

// A report the database side cannot take (the user service switched off by
// a console) is forwarded live but not stored, and it must not use up the
// store interval: the next report once the database is back is stored
// although it comes sooner than the interval after the dropped one.
TEST_F(PositionMessageService, AReportTheDatabaseSideRefusedDoesNotUseUpTheStoreInterval) {
  const std::string id = std::to_string(Id(2));
  ASSERT_TRUE(db_.Query("insert into user_sta_set values (" + id + ",9,30,3650,1,5,0,0,0,0)")) << db_.Error();
  KmClient user;
  LogInUser(user, 2);
  tagDbSettingsRecord settings{};
  std::snprintf(settings.szMysqlHost, sizeof settings.szMysqlHost, "%s", config_.host.c_str());
  std::snprintf(settings.szMysqlUser, sizeof settings.szMysqlUser, "%s", config_.user.c_str());
  std::snprintf(settings.szMysqlPwd, sizeof settings.szMysqlPwd, "%s", config_.password.c_str());
  auto user_service = [&](bool on) {
    settings.bUserServiceOn = on ? 1 : 0;
    ASSERT_TRUE(admin_.Send(CMD_ADMIN_SET_DB_SETTINGS, 0, &settings, sizeof settings));
    ASSERT_TRUE(admin_.ReceiveCmd(ReplyCode(CMD_ADMIN_SET_DB_SETTINGS)));
    ASSERT_TRUE(WaitForStatus(admin_, on ? 2 : 0)) << server_.RunLog();
  };
  const uint32_t t0 = uint32_t(time(nullptr)) - 1000;
  const struct {
    const char* what;
    uint32_t time;
    bool database_up;
    bool stored;
  } reports[] = {
      {"the first report", t0, true, true},
      {"a report while the database side is off", t0 + 40, false, false},
      {"sooner than the interval after the dropped one", t0 + 45, true, true},
      {"inside the interval after the stored one", t0 + 60, true, false},
  };
  bool up = true;
  for (const auto& r : reports) {
    SCOPED_TRACE(r.what);
    if (r.database_up != up) {
      user_service(r.database_up);
      if (HasFatalFailure()) return;
      up = r.database_up;
    }
    std::vector<uint8_t> body = MakePositionReport(30.25, 114.5, 12, 3, r.time, true);
    ASSERT_TRUE(user.Send(CMD_COMP_SEND_STA, 0, body.data(), body.size()));
    EXPECT_EQ(ReceivedUntilTime(user),
              r.stored ? std::vector<uint16_t>{CMD_COMP_SEND_STA_REPLY} : std::vector<uint16_t>{});
    EXPECT_TRUE(admin_.ReceiveCmd(CMD_COMP_SEND_STA)) << "forwarded live either way";
  }
  std::vector<int64_t> stored;
  for (const SqlRow& row : SqlRows(db_, "select lltime from user_sta where id=" + id + " order by lltime"))
    stored.push_back(row.Int64(0) - t0);
  EXPECT_EQ(stored, (std::vector<int64_t>{0, 45}));
}

TEST_F(PositionMessageService, MessagesReachOnlineUsersOfflineUsersAndTheConsoles) {
  KmClient alice;
  LogInUser(alice, 1);
  FndMsgRequest request;
  request.recipient = Id(2);
  request.text = "see you at 5";
  request.client_key = 4242;
  std::vector<uint8_t> body = MakeSendFndMsg(request);
  ASSERT_TRUE(alice.Send(CMD_SEND_FND_MSG, 0, body.data(), body.size()));
  auto sent = alice.ReceiveCmd(CMD_SEND_FND_MSG_REPLY);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->body.size(), 24u);
  int64_t answer[3];
  std::memcpy(answer, sent->body.data(), sizeof answer);
  EXPECT_EQ(answer[0], Id(2));
  EXPECT_EQ(answer[1], 4242);

  // Bob was offline; he fetches it after his login.
  KmClient bob;
  LogInUser(bob, 2);
  ASSERT_TRUE(bob.Send(CMD_GET_SRV_MSG, 0));
  auto fetched = bob.ReceiveCmd(CMD_SRV_MSG);
  ASSERT_TRUE(fetched);
  std::optional<MessageRecord> record = ParseMessageRecord(fetched->body);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->head.msgid, answer[2]);
  EXPECT_EQ(record->head.other, Id(1));
  EXPECT_EQ(record->text, "see you at 5");

  // Now online, Bob gets the next one at once.
  request.text = "on my way";
  body = MakeSendFndMsg(request);
  ASSERT_TRUE(alice.Send(CMD_SEND_FND_MSG, 0, body.data(), body.size()));
  auto pushed = bob.ReceiveCmd(CMD_SRV_MSG);
  ASSERT_TRUE(pushed);
  record = ParseMessageRecord(pushed->body);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->text, "on my way");

  // To the server: every console at once, and counted by 165.
  request.recipient = kServerMsgOwner;
  request.text = "need help";
  body = MakeSendFndMsg(request);
  ASSERT_TRUE(alice.Send(CMD_SEND_FND_MSG, 0, body.data(), body.size()));
  ASSERT_TRUE(alice.ReceiveCmd(CMD_SEND_FND_MSG_REPLY));
  for (KmClient* admin : {&admin_, &admin2_}) {
    auto notice = admin->ReceiveCmd(CMD_SRV_MSG);
    ASSERT_TRUE(notice);
    record = ParseMessageRecord(notice->body);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->head.msgid, 4242) << "the consoles' copy carries the client key";
    EXPECT_EQ(record->text, "need help");
  }
  ASSERT_TRUE(admin_.Send(CMD_ADMIN_UNREAD_MSGS, 0));
  auto unread = admin_.ReceiveCmd(CMD_ADMIN_UNREAD_MSGS_REPLY);
  ASSERT_TRUE(unread);
  bool counted = false;
  for (size_t at = 0; at + sizeof(tagUnreadCount) <= unread->body.size(); at += sizeof(tagUnreadCount)) {
    tagUnreadCount c;
    std::memcpy(&c, unread->body.data() + at, sizeof c);
    if (c.sender == Id(1)) counted = c.unread == 1;
  }
  EXPECT_TRUE(counted);
}

// A parted reply's raw stream as far as it has come: the header, the parts
// up to the end of the body or up to a zero part, then the next packet.
struct PartedStream {
  PacketHeader head{};
  size_t delivered = 0;    // body bytes in the parts
  bool abandoned = false;  // a zero part ended it early
  bool bad_part = false;   // a part length below zero or past the body
  size_t parts = 0;        // part prefixes read
  int32_t last_part = 0;   // the last part length read
  size_t end = 0;          // where the parted reply ends; 0 while incomplete
  bool next_complete = false;
  PacketHeader next{};

  explicit PartedStream(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < sizeof head) return;
    std::memcpy(&head, bytes.data(), sizeof head);
    size_t at = sizeof head;
    while (at + 4 <= bytes.size()) {
      int32_t part;
      std::memcpy(&part, bytes.data() + at, 4);
      ++parts;
      last_part = part;
      if (part < 0 || delivered + size_t(part) > size_t(head.nMsgLen)) {
        bad_part = true;
        return;
      }
      if (part == 0) abandoned = true;
      if (at + 4 + size_t(part) > bytes.size()) return;
      at += 4 + size_t(part);
      delivered += size_t(part);
      if (abandoned || delivered == size_t(head.nMsgLen)) {
        end = at;
        break;
      }
    }
    if (end == 0 || bytes.size() < end + sizeof next) return;
    std::memcpy(&next, bytes.data() + end, sizeof next);
    next_complete = bytes.size() >= end + sizeof next + size_t(next.nMsgLen);
  }
  bool Finished() const { return bad_part || next_complete; }
};

// Reads the raw stream of `fd` until `done` holds for what has come or
// `limit_ms` pass; then whatever else arrives within `settle_ms`.
template <typename Done>
std::vector<uint8_t> ReadRawUntil(int fd, Done done, int limit_ms, int settle_ms) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  bool settling = false;
  while (true) {
    if (!settling && done(bytes)) settling = true;
    int wait = settle_ms;
    if (!settling) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait = int(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

TEST_F(PositionMessageService, CancelledDownloadEndsWithAZeroPart) {
  // A message to Alice with an extension larger than the socket buffers hold.
  const int32_t ext_length = 6000000;
  ASSERT_TRUE(
      db_.Query("insert into msgnew(ownerid,senderid,type,time,msg,exttype,extsize,extzip,extorgsize,msgver,"
                "readflag) values(" +
                std::to_string(Id(3)) + "," + std::to_string(Id(4)) + ",6,1000,'x',20," +
                std::to_string(ext_length) + ",0," + std::to_string(ext_length) + ",300,0)"))
      << db_.Error();
  const int64_t msgid = int64_t(mysql_insert_id(db_.handle()));
  std::vector<uint8_t> ext(static_cast<size_t>(ext_length));
  for (size_t i = 0; i < ext.size(); ++i) ext[i] = uint8_t(i * 131 + (i >> 9));
  ASSERT_EQ(SaveBlobOpt(db_,
                        "insert into msgext(msgid,ownerid,time,extzip,extsize,extorgsize,msgb) values(" +
                            std::to_string(msgid) + "," + std::to_string(Id(3)) + ",1000,0," +
                            std::to_string(ext_length) + "," + std::to_string(ext_length) + ",?)",
                        ext.data(), ext.size()),
            0);

  KmClient alice;
  LogInUser(alice, 3);
  int small = 262144;  // keeps the reply from fitting into the socket buffers
  ASSERT_EQ(setsockopt(alice.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const int32_t request_id = 9;
  std::vector<uint8_t> body = MakeExtRequest(msgid, request_id, ext_length);
  ASSERT_TRUE(alice.Send(CMD_GET_FND_EXT_MSG, 0, body.data(), body.size()));
  // The cancel goes out once the reply has stalled: it has begun to arrive
  // and, as nothing is read, the bytes waiting stop growing with most of the
  // body still unsent. Reading earlier could let the whole reply through
  // before the server sees the cancel.
  pollfd arriving{alice.Fd(), POLLIN, 0};
  ASSERT_EQ(poll(&arriving, 1, 60000), 1) << "no reply within a minute";
  for (int waiting = -1, steady_ms = 0; steady_ms < 300; steady_ms += 50) {
    int now = 0;
    ASSERT_EQ(ioctl(alice.Fd(), FIONREAD, &now), 0);
    if (now != waiting) steady_ms = 0;
    waiting = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int32_t cancel[3] = {CMD_GET_FND_EXT_MSG_REPLY, request_id, 0};
  ASSERT_TRUE(alice.Send(CMD_CANCEL_REQ, 0, cancel, sizeof cancel));

  // The stream: the 264 header, parts, a zero part before the end, then 268.
  // Read by its structure, so a slow machine only makes the test wait.
  std::vector<uint8_t> stream = ReadRawUntil(
      alice.Fd(), [](const std::vector<uint8_t>& bytes) { return PartedStream(bytes).Finished(); }, 60000,
      300);
  PartedStream parsed(stream);
  ASSERT_GE(stream.size(), sizeof(PacketHeader));
  EXPECT_EQ(parsed.head.nCmd, CMD_GET_FND_EXT_MSG_REPLY);
  EXPECT_EQ(parsed.head.nParam, request_id);
  ASSERT_NE(parsed.head.nPartMode, 0);
  ASSERT_FALSE(parsed.bad_part) << "part " << parsed.parts << " has length " << parsed.last_part << " after "
                                << parsed.delivered << " bytes";
  ASSERT_TRUE(parsed.abandoned) << "delivered " << parsed.delivered << " of " << parsed.head.nMsgLen;
  EXPECT_GT(parsed.delivered, 0u) << "cancelled midway, not before it started";
  EXPECT_LT(parsed.delivered, size_t(parsed.head.nMsgLen));
  ASSERT_TRUE(parsed.next_complete) << "the packet after the zero part, " << stream.size() - parsed.end
                                    << " bytes";
  EXPECT_EQ(parsed.next.nCmd, CMD_CANCEL_REPLY);
  EXPECT_EQ(stream.size(), parsed.end + sizeof parsed.next + size_t(parsed.next.nMsgLen))
      << "nothing else follows";

  ASSERT_TRUE(alice.Send(CMD_GET_TIME, 0));  // the connection goes on
  EXPECT_TRUE(alice.ReceiveCmd(CMD_GET_TIME_REPLY));
}

}  // namespace
