// The console's commands answered in the session, as functions: settings,
// session lists, acting as a user, the run log, relays, and which of them a
// read-only console is refused.
#include <gtest/gtest.h>

#include "handler_fixture.h"
#include "protocol/admin_records.h"
#include "protocol/command_table.h"
#include "protocol/readonly_levels.h"
#include "protocol/server_state.h"

namespace {

// A value this large or larger targets a socket, the base plus the socket number. Smaller values
// are user ids.
constexpr int64_t kSocketTargetBase = 100000000000LL;

template <typename T>
std::vector<T> Records(const ReplyPacket& reply) {
  // Whole records only: a trailing partial record is dropped.
  std::vector<T> records(reply.body.size() / sizeof(T));
  std::memcpy(records.data(), reply.body.data(), records.size() * sizeof(T));
  return records;
}

// Which console commands of the session a read-only console is refused
// (answered 164 by the dispatch before the handler runs), per level.
TEST(AdminHandlers, ReadOnlyConsoleIsRefusedWritesAndRealtimeByLevel) {
  // Whether each code is refused at level 1 (real-time allowed) and at level 2 (no real-time). The
  // off level refuses nothing.
  struct Case {
    uint16_t code;
    bool refused_level1, refused_level2;
  } cases[] = {
      {CMD_ADMIN_GET_SETTINGS, false, false},  {CMD_ADMIN_SET_MAP_SETTINGS, true, true},
      {CMD_ADMIN_SET_DB_SETTINGS, true, true}, {CMD_ADMIN_SET_LOGIN_MAP, true, true},
      {CMD_ADMIN_LIST_ADMINS, false, false},   {CMD_ADMIN_LIST_USERS, false, false},
      {CMD_ADMIN_READ_RUN_LOG, false, false},  {CMD_ADMIN_UPLOAD_PROGRAM, true, true},
      {CMD_ADMIN_INSTALL_PROGRAM, true, true}, {CMD_ADMIN_REALTIME_CMD, false, true},
      {CMD_ADMIN_REALTIME_DATA, false, true},  {CMD_ADMIN_NOTICE, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const CommandRow* row = FindCommand(c.code);
    ASSERT_NE(row, nullptr);
    // Each code must be in the command table and have a session handler.
    ASSERT_NE(FindSessionHandler(c.code), nullptr);
    EXPECT_FALSE(RefusedReadOnly(*row, kReadOnlyOff));
    EXPECT_EQ(RefusedReadOnly(*row, kReadOnlyWithRealtime), c.refused_level1);
    EXPECT_EQ(RefusedReadOnly(*row, kReadOnlyWithoutRealtime), c.refused_level2);
  }
}

// What a read-only console may read still has its secrets zeroed.
TEST(AdminHandlers, SettingsReadZeroesSecretsForReadOnlyConsoles) {
  for (int level : {kReadOnlyOff, kReadOnlyWithRealtime, kReadOnlyWithoutRealtime}) {
    SCOPED_TRACE(level);
    HandlerCall call;
    call.session.readonly_level = level;
    std::strcpy(call.services.state.szMysqlPwd, "secret");
    std::strcpy(call.services.state.szAnonymousPwd, "digest");
    // One machine entry, so the reply is the state block plus exactly one entry.
    call.services.machines.push_back(MapClientEntry{5, "car"});
    ASSERT_EQ(call.Run(&HandleAdminSettings, CMD_ADMIN_GET_SETTINGS), kSessionGoesOn);
    const ReplyPacket& reply = call.OnlyReply();
    EXPECT_EQ(reply.cmd, CMD_ADMIN_GET_SETTINGS_REPLY);
    // Both read-only levels get the block with the database and anonymous passwords emptied.
    ASSERT_EQ(reply.body.size(), sizeof(tagServerState) + sizeof(MapClientEntry));
    tagServerState block;
    std::memcpy(&block, reply.body.data(), sizeof block);
    EXPECT_EQ(std::string(block.szMysqlPwd), level == kReadOnlyOff ? "secret" : "");
    EXPECT_EQ(std::string(block.szAnonymousPwd), level == kReadOnlyOff ? "digest" : "");
  }
}

// The writes run with the own slot released; when another session holds
// the slot afterwards, nothing more happens.
TEST(AdminHandlers, SettingsWritesReachTheHostAndAnswerWhileTheSessionStays) {
  struct Case {
    SessionHandler handler;
    uint16_t cmd;
    size_t body_size;
    const char* call;
    // Whether the handler releases its own slot while it works.
    bool releases;
  } cases[] = {
      {&HandleWriteMapSettings, CMD_ADMIN_SET_MAP_SETTINGS, sizeof(tagServerState),
       "map settings, 0 machines", true},
      {&HandleWriteDbSettings, CMD_ADMIN_SET_DB_SETTINGS, sizeof(tagDbSettingsRecord), "database settings",
       true},
      {&HandleWriteLoginMap, CMD_ADMIN_SET_LOGIN_MAP, sizeof(tagServerState), "login map", false},
  };
  for (const auto& c : cases) {
    for (bool stays : {true, false}) {
      SCOPED_TRACE(std::string(c.call) + (stays ? "" : ", session gone"));
      HandlerCall call;
      // Simulates whether this session still holds its slot after the release.
      call.services.own_session_stays = stays;
      call.body.assign(c.body_size, 0);
      const int result = call.Run(c.handler, c.cmd);
      EXPECT_EQ(call.services.host.calls, std::vector<std::string>{c.call});
      EXPECT_EQ(call.services.releases, c.releases ? 1 : 0);
      // There is an answer only if the slot was never released, or if it was released and held
      // again. The login map never releases, so it answers even with stays false.
      const bool answered = stays || !c.releases;
      EXPECT_EQ(result, answered ? kSessionGoesOn : kSessionGone);
      if (!answered) continue;
      EXPECT_EQ(call.OnlyReply().cmd, ReplyCode(c.cmd));
      // Only an answered write records itself as the last command.
      EXPECT_EQ(call.effects.last_command, c.cmd);
    }
  }
}

TEST(AdminHandlers, MapSettingsNeedTheMachinesTheyCount) {
  HandlerCall call;
  tagServerState block{};
  // Two machines are counted but the body carries one entry, so the host is not called and nothing
  // is answered.
  block.nMachineCount = 2;
  call.body.resize(sizeof block + sizeof(MapClientEntry));  // one entry short
  std::memcpy(call.body.data(), &block, sizeof block);
  EXPECT_EQ(call.Run(&HandleWriteMapSettings, CMD_ADMIN_SET_MAP_SETTINGS), kSessionGoesOn);
  EXPECT_TRUE(call.services.host.calls.empty());
  EXPECT_TRUE(call.effects.replies.empty());
  // Once both entries are present, the host receives both.
  call.body.resize(sizeof block + 2 * sizeof(MapClientEntry));
  call.Run(&HandleWriteMapSettings, CMD_ADMIN_SET_MAP_SETTINGS);
  EXPECT_EQ(call.services.host.calls, std::vector<std::string>{"map settings, 2 machines"});
}

TEST(AdminHandlers, SessionListsNameTheirEntries) {
  HandlerCall call;
  SessionCopy me{7, true, 100, htonl(0x7F000001), CMD_LOGIN, 5, 1699999990, 0, "", kAdminMyId, 0, 0, 0, 0};
  SessionCopy other{9, false, 200, htonl(0x0A000002), 0, 0, 1699999900, 1, "", kAdminMyId, 0, 0, 0, 0};
  SessionCopy user{11, false, 300, 0, 0, 0, 1699999000, 0, "alice", 77, 2, 1, 10, 20};
  SessionCopy anonymous{12, false, 400, 0, 0, 0, 1699999000, 0, "", 0, 0, 0, 0, 0};
  call.services.sessions = {
      {kLoginAdmin, me}, {kLoginAdmin, other}, {kLoginUser, user}, {kLoginAnonymous, anonymous}};
  // The other console, whose third field is 200, is named "desk" through this allow-list entry,
  // which also holds 200.
  call.services.login.allow_count = 1;
  call.services.login.allow_list[0] = AllowListEntry{"desk", 0, 200};
  // The anonymous session, whose third field is 400, takes the name "truck" from this machine
  // entry.
  call.services.machines.push_back(MapClientEntry{400, "truck"});

  ASSERT_EQ(call.Run(&HandleListAdmins, CMD_ADMIN_LIST_ADMINS), kSessionGoesOn);
  auto admins = Records<tagOnlineAdmin>(call.OnlyReply());
  // Only the two console sessions are listed, not the user or the anonymous one.
  ASSERT_EQ(admins.size(), 2u);
  EXPECT_EQ(call.OnlyReply().param, 2);
  EXPECT_EQ(admins[0].nSocket, 0);  // the requester
  EXPECT_EQ(admins[0].nSecondsOnline, 10);
  EXPECT_EQ(admins[1].nSocket, 9);
  EXPECT_STREQ(admins[1].szName, "desk");
  EXPECT_EQ(admins[1].nReadonlyLevel, 1);

  ASSERT_EQ(call.Run(&HandleListUsers, CMD_ADMIN_LIST_USERS), kSessionGoesOn);
  auto users = Records<tagOnlineUser>(call.OnlyReply());
  // The user list holds the user and the anonymous session.
  ASSERT_EQ(users.size(), 2u);
  EXPECT_STREQ(users[0].szName, "alice");
  EXPECT_EQ(users[0].bNoUserName, 0);
  EXPECT_EQ(users[0].nMyId, 77);
  EXPECT_EQ(users[0].nBytesSent, 20u);
  EXPECT_STREQ(users[1].szName, "truck");  // no user name: the machine's
  EXPECT_EQ(users[1].bNoUserName, 1);

  // With its own session gone, the handler ends it and sends no reply.
  call.services.own_session_stays = false;
  EXPECT_EQ(call.Run(&HandleListUsers, CMD_ADMIN_LIST_USERS), kSessionGone);
  EXPECT_TRUE(call.effects.replies.empty());
}

TEST(AdminHandlers, EndingASessionAnswersWhetherItWasThere) {
  HandlerCall call;
  SessionCopy user{11, false, 300, 0, 0, 0, 1699999000, 0, "alice", 77, 2, 1, 10, 20};
  call.services.sessions = {{kLoginUser, user}};
  // Socket 11, user id 77 and machine 300 all match the user's copy.
  const tagEndSession target{11, 77, 300};
  call.body.assign(reinterpret_cast<const uint8_t*>(&target), reinterpret_cast<const uint8_t*>(&target + 1));
  ASSERT_EQ(call.Run(&HandleEndSession, CMD_ADMIN_END_SESSION), kSessionGoesOn);
  EXPECT_EQ(call.OnlyReply().cmd, CMD_ADMIN_END_SESSION_REPLY);
  EXPECT_EQ(call.OnlyReply().param, 1);
  EXPECT_TRUE(call.Logged("ended session 11 (user id 77)"));
  ASSERT_EQ(call.services.ended.size(), 1u);

  // Asked again, it answers 0 and logs nothing.
  call.Run(&HandleEndSession, CMD_ADMIN_END_SESSION);  // gone now
  EXPECT_EQ(call.OnlyReply().param, 0);
  EXPECT_TRUE(call.effects.log_lines.empty());

  call.services.own_session_stays = false;
  EXPECT_EQ(call.Run(&HandleEndSession, CMD_ADMIN_END_SESSION), kSessionGone);
  EXPECT_TRUE(call.effects.replies.empty());
}

TEST(AdminHandlers, ActingAsAUserAndBack) {
  HandlerCall call;
  call.session.my_id = kAdminMyId;
  uint32_t id = 77;
  call.body.assign(reinterpret_cast<uint8_t*>(&id), reinterpret_cast<uint8_t*>(&id) + 4);
  // A 4-byte user id switches my_id to that user without a reply.
  call.Run(&HandleActAsUser, CMD_ADMIN_ACT_AS_USER);
  EXPECT_EQ(call.effects.my_id, 77);
  EXPECT_TRUE(call.effects.replies.empty());
  call.session.my_id = 77;
  call.body.clear();
  // An empty body while acting returns to kAdminMyId.
  call.Run(&HandleActAsUser, CMD_ADMIN_ACT_AS_USER);
  EXPECT_EQ(call.effects.my_id, kAdminMyId);
}

TEST(AdminHandlers, RunLogPageAndSearch) {
  HandlerCall call;
  call.services.run_log().Write("first line");
  call.services.run_log().Write("second line with needle");
  tagRunLogRequest request{};
  request.nLines = 100000;  // capped, not allocated
  call.body.assign(reinterpret_cast<uint8_t*>(&request),
                   reinterpret_cast<uint8_t*>(&request) + sizeof request);
  call.Run(&HandleReadRunLog, CMD_ADMIN_READ_RUN_LOG);
  const ReplyPacket& page = call.OnlyReply();
  ASSERT_GT(page.body.size(), sizeof request);
  tagRunLogRequest echoed;
  std::memcpy(&echoed, page.body.data(), sizeof echoed);
  // The line count is echoed after being capped at 1,000.
  EXPECT_EQ(echoed.nLines, 1000);
  std::string text(reinterpret_cast<const char*>(page.body.data() + sizeof request));
  EXPECT_NE(text.find("first line"), std::string::npos);
  // The text ends with a zero byte.
  EXPECT_EQ(page.body.back(), 0);

  std::strcpy(request.szKeyword, "needle");
  call.body.assign(reinterpret_cast<uint8_t*>(&request),
                   reinterpret_cast<uint8_t*>(&request) + sizeof request);
  call.Run(&HandleReadRunLog, CMD_ADMIN_READ_RUN_LOG);
  text.assign(reinterpret_cast<const char*>(call.OnlyReply().body.data() + sizeof request));
  EXPECT_NE(text.find("needle"), std::string::npos);
  EXPECT_EQ(text.find("first line"), std::string::npos);
}

void Append(std::vector<uint8_t>* body, int64_t value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  body->insert(body->end(), bytes, bytes + 8);
}

// Targets by socket and by user id; the requester itself and users not
// online are skipped; a user's target keeps its serial for the check.
TEST(AdminHandlers, RelaysResolveTheirTargets) {
  HandlerCall call;
  // Maps a user id to its socket and serial.
  call.services.users[77] = {21, 555};
  call.services.users[78] = {7, 556};  // the requester's own socket
  call.body.assign(48, 0xAB);          // the real-time command record
  Append(&call.body, kSocketTargetBase + 30);
  Append(&call.body, kSocketTargetBase + 7);  // itself
  Append(&call.body, 77);
  Append(&call.body, 78);
  Append(&call.body, 79);  // not online
  ASSERT_EQ(call.Run(&HandleRelayRealtimeCommand, CMD_ADMIN_REALTIME_CMD), kSessionGoesOn);
  ASSERT_TRUE(call.effects.relay.has_value());
  const Relay& relay = *call.effects.relay;
  EXPECT_EQ(relay.cmd, CMD_USER_REALTIME_CMD);
  EXPECT_EQ(relay.body, std::vector<uint8_t>(48, 0xAB));
  // Socket 30 has no serial check. User 77 resolves to socket 21 with serial 555. Socket 7 is the
  // requester, and user 78 is on that socket, so both are skipped. User 79 is not online.
  ASSERT_EQ(relay.targets.size(), 2u);
  EXPECT_EQ(relay.targets[0].sock, 30);
  EXPECT_FALSE(relay.targets[0].check_serial);
  EXPECT_EQ(relay.targets[1].sock, 21);
  EXPECT_TRUE(relay.targets[1].check_serial);
  EXPECT_EQ(relay.targets[1].serial, 555);
  // A relay sends no answer to the requester.
  EXPECT_TRUE(call.effects.replies.empty());

  // 154: nParam targets first; a count the body does not hold relays nothing.
  call.body.clear();
  Append(&call.body, 77);
  call.body.push_back(0x5A);
  // With nParam 1, one 8-byte target comes first, and the single byte 0x5A is the data.
  call.Run(&HandleRelayRealtimeData, CMD_ADMIN_REALTIME_DATA, 1);
  ASSERT_TRUE(call.effects.relay.has_value());
  EXPECT_EQ(call.effects.relay->cmd, CMD_USER_REALTIME_DATA);
  EXPECT_EQ(call.effects.relay->body, std::vector<uint8_t>{0x5A});
  // nParam 2 needs 16 bytes of targets but the body holds 9, so nothing is relayed.
  call.Run(&HandleRelayRealtimeData, CMD_ADMIN_REALTIME_DATA, 2);
  EXPECT_FALSE(call.effects.relay.has_value());

  // 161: user ids only; nobody online, no relay.
  call.body.clear();
  Append(&call.body, 79);
  call.Run(&HandleRelayNotice, CMD_ADMIN_NOTICE);
  EXPECT_FALSE(call.effects.relay.has_value());
  // The body now holds 79 and 77. Only 77 is online, so there is one target.
  Append(&call.body, 77);
  call.Run(&HandleRelayNotice, CMD_ADMIN_NOTICE);
  ASSERT_TRUE(call.effects.relay.has_value());
  EXPECT_EQ(call.effects.relay->cmd, CMD_USER_NOTICE);
  EXPECT_EQ(call.effects.relay->targets.size(), 1u);
}

// 157: pieces are appended while each says how much is already held; a
// piece that disagrees removes the working file and is not answered.
TEST(AdminHandlers, ProgramUploadAppendsPiecesInOrder) {
  HandlerCall call;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kmap_upload_handler_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  call.services.host.directory = dir.string();
  const std::filesystem::path working = dir / "KMapService.exe.upgrade.tmp";
  // Each piece has a 16-byte header whose first 4 bytes give the size already held, followed by
  // the data. The reply param is the new total.
  auto piece = [&](int32_t held, const std::string& data) {
    call.body.assign(16, 0);
    std::memcpy(call.body.data(), &held, 4);
    call.body.insert(call.body.end(), data.begin(), data.end());
    return call.Run(&HandleUploadProgram, CMD_ADMIN_UPLOAD_PROGRAM);
  };
  ASSERT_EQ(piece(0, "abc"), kSessionGoesOn);
  EXPECT_EQ(call.OnlyReply().cmd, ReplyCode(CMD_ADMIN_UPLOAD_PROGRAM));
  EXPECT_EQ(call.OnlyReply().param, 3);
  piece(3, "de");
  EXPECT_EQ(call.OnlyReply().param, 5);
  EXPECT_EQ(std::filesystem::file_size(working), 5u);

  // 4 does not match the 5 bytes held, so the working file is removed, the mismatch is logged and
  // there is no reply.
  piece(4, "x");  // the file holds 5
  EXPECT_TRUE(call.effects.replies.empty());
  EXPECT_TRUE(call.Logged("is inavlid"));
  EXPECT_FALSE(std::filesystem::exists(working));
  // With the working file gone, a piece that claims 3 bytes held fails to write.
  piece(3, "x");  // a later piece without its file
  EXPECT_TRUE(call.effects.replies.empty());
  EXPECT_TRUE(call.Logged("can't write data to"));
  std::filesystem::remove_all(dir);
}

// 159 of a working file that is no program: refused, nothing installed,
// no relaunch.
TEST(AdminHandlers, ProgramInstallRefusesAShortFile) {
  HandlerCall call;
  call.body.assign(4, 0);
  // A refused install still returns kSessionGoesOn: neither the session nor the process ends.
  EXPECT_EQ(call.Run(&HandleInstallProgram, CMD_ADMIN_INSTALL_PROGRAM, 7), kSessionGoesOn);
  EXPECT_TRUE(call.effects.replies.empty());
  EXPECT_FALSE(call.effects.relaunch);
  EXPECT_TRUE(call.Logged("is inavlid"));
  EXPECT_TRUE(call.services.host.calls.empty());
}

}  // namespace
