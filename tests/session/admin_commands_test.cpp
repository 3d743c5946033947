// The console's own commands against a real server process: the read-only
// filter, the session lists, relays by socket number, run-log pages and the
// settings writes that change what clients receive.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "config/settings_codec.h"
#include "mapdata/tile_store_key.h"
#include "mapdata/tile_store_writer.h"
#include "protocol/admin_records.h"
#include "protocol/server_state.h"
#include "session_client.h"

namespace {

// Each relay target is written as an 8-byte value after the relayed record. This base plus a
// socket number addresses a session by its socket.
constexpr int64_t kSocketTarget = 100000000000LL;

// Each test gets its own server process. The helpers log in, split list replies into fixed-size
// records, and run the program's command line against the same settings file.
class AdminCommandsTest : public ::testing::Test {
 protected:
  // An ASSERT failure here returns only from this helper, so the calling test goes on after a
  // failed connect or login.
  void Connect(KmClient& client, const LoginRequest& request, int32_t expected) {
    ASSERT_TRUE(client.Connect("127.0.0.1", server_.port()));
    ASSERT_EQ(LogIn(client, request).result, expected);
  }
  // Nothing but the time answer comes back for a time query sent now: every
  // earlier request went unanswered.
  static bool NothingBefore(KmClient& client) {
    // This relies on replies arriving in request order. Any answer to an earlier request would
    // come before the time reply and make this false.
    if (!client.Send(CMD_GET_TIME, 0)) return false;
    auto next = client.Receive();
    return next && next->head.nCmd == CMD_GET_TIME_REPLY;
  }
  template <typename Entry>
  static std::vector<Entry> Entries(const ClientPacket& reply, size_t size) {
    // Each record of size bytes is copied into a zeroed Entry. A trailing partial record is
    // dropped. Callers pass the reply's stride: 104 for consoles, 116 for users.
    std::vector<Entry> out;
    for (size_t at = 0; at + size <= reply.body.size(); at += size) {
      Entry e{};
      std::memcpy(&e, &reply.body[at], size);
      out.push_back(e);
    }
    return out;
  }
  // The socket numbers of the sessions of a list reply (offset of the field per entry).
  static std::vector<int32_t> Sockets(const ClientPacket& reply, size_t entry_size, size_t socket_offset) {
    std::vector<int32_t> socks;
    for (size_t at = 0; at + entry_size <= reply.body.size(); at += entry_size) {
      int32_t sock;
      // Reads the 4-byte socket field at socket_offset inside each entry. For the console list
      // that offset is 56.
      std::memcpy(&sock, &reply.body[at + socket_offset], 4);
      socks.push_back(sock);
    }
    return socks;
  }
  std::string Run(const std::string& arguments) {
    std::string command =
        std::string(KMAP_BINARY) + " " + arguments + " --settings " + server_.dir() + "/settings.json";
    // The program's output is read through a pipe closed by pclose. Only stdout is captured and
    // the exit status is not checked.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    return out;
  }

  ServerProcess server_;
};

TEST_F(AdminCommandsTest, ReadOnlyConsolesAreRefusedWritesAndRealtimeByLevel) {
  server_.AddSettings("\"LoginPwd\": \"" + DigestPassword("a") + "\", \"LoginReadonlyPwd\": \"" +
                      DigestPassword("r") + "\"");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  KmClient level2;
  // Admin("r") logs in with the read-only password. Without AllowRealtimeCommand that gives level
  // 2.
  Connect(level2, Admin("r"), 112);
  // The write list, then the commands that change stored data or send as a user.
  const uint16_t writes[] = {103, 105, 107, 129, 131, 133, 135, 141, 157, 159, 161, 335, 337, 339, 343, 385,
                             387, 393, 395, 399, 403, 405, 31,  167, 173, 175, 177, 361, 365, 367, 723};
  // A full-size zero body, so that each write would be long enough to act on if it were not
  // refused.
  std::vector<uint8_t> body(kServerStateSize, 0);
  for (uint16_t code : writes) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(level2.Send(code, 0, body.data(), body.size()));
    auto reply = level2.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->head.nCmd, CMD_READONLY_REFUSED);
    // Each write gets exactly one empty refusal. Any extra reply would be read by the next
    // iteration as the next code's answer.
    EXPECT_TRUE(reply->body.empty());
  }
  for (uint16_t code : {153, 154, 155}) {
    // The real-time relays 153 to 155, sent with nParam 1 and 64 bytes, are refused at level 2.
    ASSERT_TRUE(level2.Send(code, 1, body.data(), 64));
    auto reply = level2.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->head.nCmd, CMD_READONLY_REFUSED) << code;
  }
  // Level 1 may relay (to nobody here: no answer at all).
  server_.Stop();
  // Settings only take effect on a restart, which turns the same read-only password into level 1.
  server_.AddSettings("\"AllowRealtimeCommand\": 1");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  KmClient level1;
  Connect(level1, Admin("r"), 112);
  // A level-1 relay is not refused. With no targets it is delivered nowhere and not answered,
  // which NothingBefore shows.
  ASSERT_TRUE(level1.Send(CMD_ADMIN_REALTIME_CMD, 0, body.data(), 64));
  EXPECT_TRUE(NothingBefore(level1));
  // Level 1 still refuses settings writes.
  ASSERT_TRUE(level1.Send(CMD_ADMIN_SET_MAP_SETTINGS, 0, body.data(), body.size()));
  EXPECT_TRUE(level1.ReceiveCmd(CMD_READONLY_REFUSED));
}

using AdminEntry = tagOnlineAdmin;
using UserEntry = tagOnlineUser;

TEST_F(AdminCommandsTest, SessionListsAndRelaysBySocket) {
  const std::string code_text = SettingsTextCodec().MachineCodeToText(0x55);
  server_.AddSettings("\"LoginPwd\": \"" + DigestPassword("a") + "\", \"LoginReadonlyPwd\": \"" +
                      DigestPassword("r") +
                      "\", \"AllowRealtimeCommand\": 1, \"RemoteAllowList\": \"desk|127.0.0.1|" +
                      SettingsTextCodec().MachineCodeToText(0x1234) +
                      "\", \"MapServiceAllowMacList\": \"van|" + code_text + "\"");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  KmClient first, second, readonly, map_a, map_b;
  Connect(first, Admin("a"), 112);
  Connect(second, Admin("a"), 112);
  Connect(readonly, Admin("r"), 112);
  LoginRequest anonymous = Anonymous();
  // desc2 and pc_flag are set here so the user list can be checked for them below.
  anonymous.desc2 = 77;
  anonymous.pc_flag = 1;
  Connect(map_a, anonymous, 0);
  Connect(map_b, Anonymous("", 0x66), 0);

  ASSERT_TRUE(first.Send(CMD_ADMIN_LIST_ADMINS, 0));
  auto admins = first.ReceiveCmd(ReplyCode(CMD_ADMIN_LIST_ADMINS));
  ASSERT_TRUE(admins);
  // nParam carries the entry count: three consoles, the requester included.
  ASSERT_EQ(admins->head.nParam, 3);
  std::vector<AdminEntry> entries = Entries<AdminEntry>(*admins, 104);
  ASSERT_EQ(entries.size(), 3u);
  int own = 0, readonly_count = 0;
  for (const AdminEntry& e : entries) {
    EXPECT_STREQ(e.szName, "desk");  // address and machine code both match the entry
    EXPECT_EQ(e.nMachineCode, 0x1234u);
    EXPECT_EQ(e.nAddress, htonl(0x7F000001));
    EXPECT_EQ(e.nLastCmd, CMD_LOGIN);
    EXPECT_GE(e.nSecondsOnline, 1);
    // The requester sees its own entry with socket 0. Exactly one of the three is the level-1
    // read-only console.
    own += e.nSocket == 0;
    readonly_count += e.nReadonlyLevel == 1;
  }
  EXPECT_EQ(own, 1);
  EXPECT_EQ(readonly_count, 1);

  ASSERT_TRUE(second.Send(CMD_ADMIN_LIST_USERS, 0));
  auto users = second.ReceiveCmd(ReplyCode(CMD_ADMIN_LIST_USERS));
  ASSERT_TRUE(users);
  ASSERT_EQ(users->head.nParam, 2);
  std::vector<UserEntry> clients = Entries<UserEntry>(*users, 116);
  ASSERT_EQ(clients.size(), 2u);
  // The list's order is not relied on. Entries are told apart by machine code.
  const UserEntry& listed = clients[0].nMachineCode == 0x55 ? clients[0] : clients[1];
  const UserEntry& unlisted = clients[0].nMachineCode == 0x55 ? clients[1] : clients[0];
  EXPECT_STREQ(listed.szName, "van");  // named from the machine lookup set
  EXPECT_EQ(listed.bNoUserName, 1);
  EXPECT_EQ(listed.nClientDesc2, 77u);
  EXPECT_EQ(listed.nPcFlag, 1);
  // Both counters are above zero because of the login traffic already exchanged.
  EXPECT_GT(listed.nBytesReceived, 0u);
  EXPECT_GT(listed.nBytesSent, 0u);
  // Machine 0x66 is not in the map allow list, so it stays unnamed. Both clients are anonymous, so
  // bNoUserName is 1.
  EXPECT_STREQ(unlisted.szName, "");
  EXPECT_EQ(unlisted.bNoUserName, 1);

  // Sockets of the second console (from the first one's list) and of the first (from the second one's).
  ASSERT_TRUE(second.Send(CMD_ADMIN_LIST_ADMINS, 0));
  auto from_second = second.ReceiveCmd(ReplyCode(CMD_ADMIN_LIST_ADMINS));
  ASSERT_TRUE(from_second);
  // Each console lists itself as socket 0. A nonzero socket in one console's list that is missing
  // from the other's must be the other console. For example, if first sees {0, S2, R} and second
  // sees {S1, 0, R}, then S1 is first_sock and S2 is second_sock.
  std::vector<int32_t> seen_by_first = Sockets(*admins, 104, 56),
                       seen_by_second = Sockets(*from_second, 104, 56);
  int32_t first_sock = 0, second_sock = 0;
  for (int32_t s : seen_by_second)
    if (s && std::find(seen_by_first.begin(), seen_by_first.end(), s) == seen_by_first.end()) first_sock = s;
  for (int32_t s : seen_by_first)
    if (s && std::find(seen_by_second.begin(), seen_by_second.end(), s) == seen_by_second.end())
      second_sock = s;
  ASSERT_NE(first_sock, 0);
  ASSERT_NE(second_sock, 0);

  // 153 to a client and to the sender itself (skipped), from a level-1 console.
  std::vector<uint8_t> command(48 + 16);
  for (size_t i = 0; i < 48; ++i) command[i] = uint8_t(i);
  // The second target is the sender itself, which is skipped.
  int64_t to_client = kSocketTarget + listed.nSocket, to_self = kSocketTarget + second_sock;
  std::memcpy(&command[48], &to_client, 8);
  std::memcpy(&command[56], &to_self, 8);
  ASSERT_TRUE(second.Send(CMD_ADMIN_REALTIME_CMD, 0, command.data(), command.size()));
  auto relayed = map_a.ReceiveCmd(CMD_USER_REALTIME_CMD);
  ASSERT_TRUE(relayed);
  // The target list is stripped: map_a receives only the 48-byte record.
  EXPECT_EQ(relayed->body, std::vector<uint8_t>(command.begin(), command.begin() + 48));
  // The sender gets no answer to a relay.
  EXPECT_TRUE(NothingBefore(second));

  // Two consoles relaying to each other at the same moment both deliver.
  std::vector<uint8_t> to_second(48 + 8), to_first(48 + 8);
  int64_t t = kSocketTarget + second_sock;
  std::memcpy(&to_second[48], &t, 8);
  t = kSocketTarget + first_sock;
  std::memcpy(&to_first[48], &t, 8);
  // All 40 crossing relays are sent before any is read, and every one of them must arrive.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(first.Send(CMD_ADMIN_REALTIME_CMD, 0, to_second.data(), to_second.size()));
    ASSERT_TRUE(second.Send(CMD_ADMIN_REALTIME_CMD, 0, to_first.data(), to_first.size()));
  }
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(first.ReceiveCmd(CMD_USER_REALTIME_CMD)) << round;
    ASSERT_TRUE(second.ReceiveCmd(CMD_USER_REALTIME_CMD)) << round;
  }

  // 154 and 155: nParam targets, then the data; a count the body cannot hold sends nothing.
  std::vector<uint8_t> data(16 + 5);
  // The data record holds nParam 8-byte targets followed by the data: 16 bytes of targets and 5 of
  // "hello".
  int64_t a = kSocketTarget + listed.nSocket, b = kSocketTarget + unlisted.nSocket;
  std::memcpy(&data[0], &a, 8);
  std::memcpy(&data[8], &b, 8);
  std::memcpy(&data[16], "hello", 5);
  // nParam 2 consumes both targets, so both map clients receive just the 5 data bytes.
  ASSERT_TRUE(first.Send(CMD_ADMIN_REALTIME_DATA2, 2, data.data(), data.size()));
  for (KmClient* target : {&map_a, &map_b}) {
    auto got = target->ReceiveCmd(CMD_USER_REALTIME_DATA2);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->body.begin(), got->body.end()), "hello");
  }
  // nParam 3 needs 24 bytes of targets but the body is 21, so nothing is sent. nParam 0 names no
  // target. nParam 1 takes only the first 8 bytes as a target, so map_a receives the other 13.
  ASSERT_TRUE(first.Send(CMD_ADMIN_REALTIME_DATA, 3, data.data(), data.size()));
  ASSERT_TRUE(first.Send(CMD_ADMIN_REALTIME_DATA, 0, data.data(), data.size()));
  ASSERT_TRUE(first.Send(CMD_ADMIN_REALTIME_DATA, 1, data.data(), data.size()));
  auto once = map_a.ReceiveCmd(CMD_USER_REALTIME_DATA);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->body.size(), data.size() - 8);  // only the last request had a count that fits
  // Confirms that no second delivery reached map_a.
  EXPECT_TRUE(NothingBefore(map_a));
}

// 177 ends the session its three fields name, as the list gave them, and no
// other: a stale or mistyped entry leaves the session alone.
TEST_F(AdminCommandsTest, EndingASessionClosesItsConnectionOnly) {
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  KmClient console, kept, ended;
  Connect(console, Admin(), 112);
  Connect(kept, Anonymous("", 0x66), 0);
  Connect(ended, Anonymous("", 0x77), 0);
  ASSERT_TRUE(console.Send(CMD_ADMIN_LIST_USERS, 0));
  auto users = console.ReceiveCmd(ReplyCode(CMD_ADMIN_LIST_USERS));
  ASSERT_TRUE(users);
  // tagEndSession carries the socket, user id and machine code, copied from the listed entry of
  // machine 0x77.
  tagEndSession target{};
  for (const UserEntry& e : Entries<UserEntry>(*users, sizeof(UserEntry)))
    if (e.nMachineCode == 0x77) target = {e.nSocket, e.nMyId, e.nMachineCode};
  // A nonzero socket shows that the 0x77 entry was found.
  ASSERT_NE(target.nSocket, 0);

  struct Case {
    const char* what;
    tagEndSession request;
    int32_t answer;
  };
  // Any field that does not match answers 0. The exact entry answers 1. Repeating it once the
  // session is gone answers 0.
  const Case cases[] = {
      {"another machine code", {target.nSocket, target.nMyId, 0x66}, 0},
      {"another user id", {target.nSocket, target.nMyId + 5, target.nMachineCode}, 0},
      {"no such socket", {65000, target.nMyId, target.nMachineCode}, 0},
      {"the session as listed", target, 1},
      {"the same again, once gone", target, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(console.Send(CMD_ADMIN_END_SESSION, 0, &c.request, sizeof c.request));
    auto reply = console.ReceiveCmd(CMD_ADMIN_END_SESSION_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->head.nParam, c.answer);
    if (c.answer == 1) EXPECT_TRUE(ended.WaitClosed());
  }
  ASSERT_TRUE(kept.Send(CMD_GET_TIME, 0));
  EXPECT_TRUE(kept.ReceiveCmd(CMD_GET_TIME_REPLY));
  ASSERT_TRUE(console.Send(CMD_ADMIN_LIST_USERS, 0));
  users = console.ReceiveCmd(ReplyCode(CMD_ADMIN_LIST_USERS));
  ASSERT_TRUE(users);
  // Only the kept client remains, because the console is not counted in the user list.
  EXPECT_EQ(users->head.nParam, 1);
  // A body of another length is no request: nothing is ended or answered.
  ASSERT_TRUE(console.Send(CMD_ADMIN_END_SESSION, 0, &target, sizeof target - 1));
  EXPECT_TRUE(NothingBefore(console));
}

TEST_F(AdminCommandsTest, RunLogPagesEqualTheLogCommand) {
  {
    std::ofstream log(server_.dir() + "/run.log");
    // 260 lines are written before the start. Every fiftieth line, 0 to 250, carries "needle",
    // which makes six matches.
    for (int i = 0; i < 260; ++i)
      log << "[2026/01/01 00:00:00]  line " << i << (i % 50 == 0 ? " needle" : "") << "\n";
  }
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  KmClient admin;
  Connect(admin, Admin(), 112);  // the last line the log gets while the pages are read
  std::string expected_pages[3];
  // The expected pages come from the command line's log command over the same file. The protocol's
  // pages must match them byte for byte.
  for (int page = 1; page <= 3; ++page) expected_pages[page - 1] = Run("log --page " + std::to_string(page));
  const std::string expected_search = Run("log --search needle");
  // A non-empty third page proves the log spans three 100-line pages.
  ASSERT_FALSE(expected_pages[2].empty());

  // Mirrors the request record: a 64-byte keyword, three 32-bit fields and 20 unused bytes, 96
  // bytes in all.
  struct Request {
    char keyword[64];
    int32_t continued, lines, position;
    uint8_t unused[20];
  };
  // The reply is the echoed request, then the text, then one zero byte. A short or missing reply
  // yields "?" so the comparisons fail instead of reading out of range.
  auto ask = [&](Request request) {
    EXPECT_TRUE(admin.Send(CMD_ADMIN_READ_RUN_LOG, 0, &request, sizeof request));
    auto reply = admin.ReceiveCmd(ReplyCode(CMD_ADMIN_READ_RUN_LOG));
    EXPECT_TRUE(reply);
    if (!reply || reply->body.size() < sizeof request + 1) return std::make_pair(Request{}, std::string("?"));
    Request echoed;
    std::memcpy(&echoed, reply->body.data(), sizeof echoed);
    EXPECT_EQ(reply->body.back(), 0);
    return std::make_pair(echoed, std::string(reply->body.begin() + sizeof echoed, reply->body.end() - 1));
  };
  Request request{};
  request.lines = 100;
  for (int page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    // The first page is asked with continued 0. Later pages set it and pass back the position
    // echoed by the previous reply.
    request.continued = page > 1;
    auto [echoed, text] = ask(request);
    EXPECT_EQ(text, expected_pages[page - 1]);
    EXPECT_EQ(echoed.lines, 100);
    request.position = echoed.position;
  }
  Request search{};
  std::strcpy(search.keyword, "needle");
  // A search sets only the keyword. Its lines and position stay zero.
  EXPECT_EQ(ask(search).second, expected_search);

  // A count beyond a page's sense is cut to 1,000 and echoed so; a keyword
  // filling all 64 bytes is read within them.
  Request huge{};
  huge.lines = 2000000000;
  auto [echoed, text] = ask(huge);
  EXPECT_EQ(echoed.lines, 1000);
  EXPECT_NE(text.find("line 0"), std::string::npos);
  Request full{};
  // The keyword fills all 64 bytes with no terminator. If the read ran past them, the continued
  // field's bytes would join the keyword.
  std::memset(full.keyword, 'x', sizeof full.keyword);
  full.continued = 7;  // the bytes after the keyword are no part of it
  auto [echoed_full, found] = ask(full);
  // No line contains 64 'x's, so the text is empty.
  EXPECT_EQ(found, "");
  EXPECT_EQ(echoed_full.continued, 7);
}

TEST_F(AdminCommandsTest, SettingsWritesReachNewLoginsAndTheStore) {
  std::string maps = server_.dir() + "/maps";
  // Three map directories give three sources. Only 101 gets a store, holding one tile at 300, 513,
  // 9.
  for (const char* dir : {"100", "101", "103"}) std::filesystem::create_directories(maps + "/" + dir);
  const std::string tile = "tile-bytes";
  {
    TileStoreWriter writer(maps, 101, MakeTileStoreKey(kDefaultTileStoreKey), 4096);
    std::string error;
    ASSERT_TRUE(writer.Put(300, 513, 9, tile.data(), tile.size(), 1700000000, &error)) << error;
    ASSERT_TRUE(writer.Finish(&error)) << error;
  }
  server_.AddSettings("\"MapServicePath\": \"" + maps +
                      "\", \"MapServiceShareFlag\": 1, \"MapServiceMapSelect\": \"101 0\"");
  // The selection names only 101, and the map service is not yet switched on.
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  KmClient admin, map_client;
  Connect(admin, Admin(), 112);
  Connect(map_client, Anonymous(), 0);
  const std::vector<uint8_t> tile_request = MakeTileRequest(300, 513, 9, 101);
  auto tile_bytes = [&] {  // the tile's length in the reply: 0 while the map service is off
    EXPECT_TRUE(map_client.Send(CMD_GET_TILE, 0, tile_request.data(), tile_request.size()));
    auto reply = map_client.ReceiveCmd(CMD_GET_TILE_REPLY);
    EXPECT_TRUE(reply);
    // The reply size minus the 36-byte fixed part is the tile length. size_t(-1) marks a missing
    // reply.
    return reply ? reply->body.size() - 36 : size_t(-1);
  };
  EXPECT_EQ(tile_bytes(), 0u);
  auto map_count = [&] {
    KmClient client;
    EXPECT_TRUE(client.Connect("127.0.0.1", server_.port()));
    EXPECT_EQ(LogIn(client, Anonymous()).result, 0);
    auto state = client.ReceiveCmd(CMD_SERVER_STATE);
    EXPECT_TRUE(state);
    int32_t count = -1;
    // The count is read at its field offset in the client's state block.
    if (state) std::memcpy(&count, &state->body[offsetof(tagServerState, nMapCount)], 4);
    return std::make_pair(count, state ? state->body : std::vector<uint8_t>());
  };
  EXPECT_EQ(map_count().first, 1);

  ASSERT_TRUE(admin.Send(CMD_ADMIN_GET_SETTINGS, 0));
  auto settings = admin.ReceiveCmd(CMD_ADMIN_GET_SETTINGS_REPLY);
  ASSERT_TRUE(settings);
  // The settings reply is the state block followed by machine entries. Only the block is kept for
  // editing.
  std::vector<uint8_t> block(settings->body.begin(), settings->body.begin() + kServerStateSize);
  int32_t entries;
  std::memcpy(&entries, &block[2572], 4);
  ASSERT_EQ(entries, 3);
  // Sets the enable byte at 72 of each 80-byte entry, with the table starting at 12.
  for (int i = 0; i < 3; ++i) block[12 + i * 80 + 72] = 1;  // enable every map source
  block[2577] = 1;                                          // map service on
  const int32_t machines = 1;
  // The machine count is at 4428. Each entry is an 8-byte code and a 32-byte name, 40 bytes per
  // entry.
  std::memcpy(&block[4428], &machines, 4);
  struct {
    uint64_t code;
    char name[32];
  } machine{0x77, "truck"};
  std::vector<uint8_t> too_short = block;  // counts a machine entry it does not carry: ignored
  ASSERT_TRUE(admin.Send(CMD_ADMIN_SET_MAP_SETTINGS, 0, too_short.data(), too_short.size()));
  // A block that claims one machine but carries none is dropped without an answer.
  EXPECT_TRUE(NothingBefore(admin));
  // Appends the 40-byte machine entry that the count promised.
  block.insert(block.end(), reinterpret_cast<uint8_t*>(&machine), reinterpret_cast<uint8_t*>(&machine) + 40);
  ASSERT_TRUE(admin.Send(CMD_ADMIN_SET_MAP_SETTINGS, 0, block.data(), block.size()));
  auto written = admin.ReceiveCmd(ReplyCode(CMD_ADMIN_SET_MAP_SETTINGS));
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->body.empty());
  // A new login now sees all three enabled sources.
  EXPECT_EQ(map_count().first, 3);
  EXPECT_EQ(tile_bytes(), tile.size()) << "the map-data thread runs after the write";
  // The store lists every enabled source with its flag.
  EXPECT_EQ(Run("config get MapServiceMapSelect"), "100 0,101 0,103 0\n");
  EXPECT_NE(Run("config get MapServiceAllowMacList").find("truck|"), std::string::npos);

  // 107: the login map and text reach the next client's state block and the store.
  const char info[] = "welcome aboard";
  // The text at 2636 includes its terminator. The flag is at 2579, longitude at 2612, latitude at
  // 2620 and level at 2628.
  std::memcpy(&block[2636], info, sizeof info);
  block[2579] = 1;
  double lng = 116.5, lat = 39.25;
  int32_t level = 12;
  std::memcpy(&block[2612], &lng, 8);
  std::memcpy(&block[2620], &lat, 8);
  std::memcpy(&block[2628], &level, 4);
  // Only the state block is sent, with no machine entries.
  ASSERT_TRUE(admin.Send(CMD_ADMIN_SET_LOGIN_MAP, 0, block.data(), kServerStateSize));
  ASSERT_TRUE(admin.ReceiveCmd(ReplyCode(CMD_ADMIN_SET_LOGIN_MAP)));
  // A fresh anonymous login receives the client-sized state block.
  std::vector<uint8_t> state = map_count().second;
  ASSERT_EQ(state.size(), kClientStateSize);
  EXPECT_STREQ(reinterpret_cast<const char*>(&state[2636]), info);
  EXPECT_EQ(state[2579], 1);
  double got_lat;
  std::memcpy(&got_lat, &state[2620], 8);
  EXPECT_EQ(got_lat, lat);
  // The store keeps latitude first, with six decimals.
  EXPECT_EQ(Run("config get ServiceLoginMapLatlng"), "39.250000,116.500000\n");

  // The console records its last settings command.
  ASSERT_TRUE(admin.Send(CMD_ADMIN_LIST_ADMINS, 0));
  auto admins = admin.ReceiveCmd(ReplyCode(CMD_ADMIN_LIST_ADMINS));
  ASSERT_TRUE(admins);
  int32_t last;
  // This console is the only one, so its entry is first. Offset 44 in it holds the last command.
  std::memcpy(&last, &admins->body[44], 4);
  EXPECT_EQ(last, CMD_ADMIN_SET_LOGIN_MAP);
}

}  // namespace
