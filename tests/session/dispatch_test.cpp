// The command table against a real server process: gates and their lines,
// the cipher rule, unsupported codes, tiles and map sources, and the
// administrator's settings read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/settings_codec.h"
#include "mapdata/tile_store_key.h"
#include "mapdata/tile_store_writer.h"
#include "protocol/command_codes.h"
#include "protocol/command_table.h"
#include "protocol/server_state.h"
#include "protocol/tile_records.h"
#include "session_client.h"

namespace {

// Each test starts its own server process through server_, adding any settings it needs before
// Start, and drives it through KmClient connections over loopback.
class DispatchTest : public ::testing::Test {
 protected:
  // A client logged in anonymously (or as administrator).
  void Connect(KmClient& client, const LoginRequest& request, int32_t expected) {
    // A failed assertion here returns only from this helper, as gtest assertions do in a void
    // function; the calling test goes on.
    ASSERT_TRUE(client.Connect("127.0.0.1", server_.port()));
    // The login result is compared exactly: this file passes 112 for administrator logins and 0
    // for anonymous ones.
    ASSERT_EQ(LogIn(client, request).result, expected);
  }
  // The connection is still served: a time query is answered.
  static bool StillServed(KmClient& client) {
    // A time query serves as the probe; false when the send fails or no CMD_GET_TIME_REPLY arrives
    // within ReceiveCmd's default wait.
    return client.Send(CMD_GET_TIME, 0) && client.ReceiveCmd(CMD_GET_TIME_REPLY).has_value();
  }

  ServerProcess server_;
};

// Each row gets a fresh connection, logs in as administrator when admin is set, and sends a
// zero-filled body of the row's length with the row's flags. It then expects either a closed
// connection or one still served and, when line is set, that line in the diagnostic log.
TEST_F(DispatchTest, GatesCipherRuleAndUnsupportedCodes) {
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  // flags is the last argument to Send; the rows described as unenciphered pass 0 and all others
  // pass 1.
  const struct {
    const char* what;
    bool admin;
    uint16_t cmd;
    size_t length;
    uint8_t flags;
    const char* line;
    bool closes;
  } cases[] = {
      {"object read before login", false, 329, 8, 1, "KsConnect::DealCmd,err,CMD_GET_OBJ_", true},
      {"short group-sum update", true, 339, 7, 1, "KsConnect::DealCmd,err,CMD_GET_OBJ_", true},
      {"attachment read too short", true, 359, 47, 1, "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA,len=47",
       true},
      {"position report before login", false, 725, 40, 1, "CConnection::DealCmd,err,CMD_COMP_SEND_STA", true},
      {"unenciphered tile request", false, 711, 36, 0, "KsConnect::DealCmd,recv not crypt packet,127.0.0.1",
       true},
      {"unknown code", false, 9000, 0, 1, "CConnection::DealCmd,unsupport cmd,nCmd=9000,127.0.0.1,", false},
      {"client command from a console", true, 711, 36, 1, "KsConnect::DealAdminCmd,unsupport cmd,nCmd=711,",
       false},
      // Checked before the cipher rule: handed over (unanswered without a database), not closed.
      {"unenciphered object read by a console", true, 329, 8, 0, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KmClient client;
    if (c.admin)
      Connect(client, Admin(), 112);
    else
      ASSERT_TRUE(client.Connect("127.0.0.1", server_.port()));
    // The body is all zeros because only its length is meant to decide these gates.
    std::vector<uint8_t> body(c.length, 0);
    ASSERT_TRUE(client.Send(c.cmd, 0, body.data(), body.size(), c.flags));
    if (c.closes) {
      EXPECT_TRUE(client.WaitClosed());
    } else {
      EXPECT_TRUE(StillServed(client));
    }
    // The console's unenciphered object read has no line to wait for; its row checks only that the
    // connection stays served.
    if (c.line) {
      EXPECT_TRUE(server_.WaitForDiagLine(c.line)) << server_.DiagLog();
    }
  }
}

// Every gate that closes, from a connection that has not logged in, with the
// line the protocol gives it (written out here, not read from the command
// table): a row that needs a login is sent with a body of the right length
// and fails on the login, any other is sent one byte off.
TEST_F(DispatchTest, EveryClosingGateClosesWithItsLine) {
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  // The rows give a code, a body length and the exact diagnostic line; several codes share one
  // line, such as 329, 331, 333 and 339.
  const struct {
    uint16_t code;
    size_t length;
    const char* line;
  } cases[] = {
      {23, 0, "KsConnect::DealCmd,err,CMD_SEND_FND_MSG"},
      {31, 0, "KsConnect::DealCmd,err,CMD_SEND_FND_MSG"},
      {263, 32, "KsConnect::DealCmd,err,CMD_GET_FND_EXT_MSG"},
      {267, 13, "CConnection::DealCmd,err,CMD_CANCEL_REQ"},
      {329, 8, "KsConnect::DealCmd,err,CMD_GET_OBJ_"},
      {331, 8, "KsConnect::DealCmd,err,CMD_GET_OBJ_"},
      {333, 8, "KsConnect::DealCmd,err,CMD_GET_OBJ_"},
      {335, 152, "KsConnect::DealCmd,err,CMD_SET_OBJ_GROUP_DATA"},
      {337, 133, "CConnection::DealCmd,err,CMD_SET_OBJ_DATA"},
      {339, 8, "KsConnect::DealCmd,err,CMD_GET_OBJ_"},
      {341, 32, "KsConnect::DealCmd,err,CMD_GET_OBJ_DATA_HDR_LIST"},
      {343, 24, "KsConnect::DealCmd,err,CMD_DEL_OBJ"},
      {347, 0, "KsConnect::DealCmd,err,CMD_GET_SRV_OBJ_LIMIT"},
      {359, 48, "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA"},
      {361, 48, "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA"},
      {363, 0, "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA"},
      {365, 0, "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA"},
      {367, 0, "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA"},
      {383, 0, "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_SHARE"},
      {385, 0, "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_SHARE"},
      {387, 0, "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_SHARE"},
      {391, 16, "KsConnect::DealCmd,err,CMD_GET_USER_OBJ_SHARE"},
      {393, 24, "KsConnect::DealCmd,err,CMD_SET_USER_OBJ_SHARE"},
      {395, 16, "KsConnect::DealCmd,err,CMD_SET_USER_OBJ_SHARE"},
      {397, 8, "KsConnect::DealCmd,err,CMD_GET_OBJ_SHARE_LIST"},
      {399, 9, "KsConnect::DealCmd,err,CMD_SET_OBJ_SHARE_DATA"},
      {403, 9, "KsConnect::DealCmd,err,CMD_SET_OBJ_SHARE_DATA"},
      {405, 16, "KsConnect::DealCmd,err,CMD_GET_USER_OBJ_PATH"},
      {701, 71, "KsConnect::DealCmd,pmh->nMsgLen!=sizeof(tagLogin),71!=72"},
      {717, 16, "KsConnect::DealCmd,CMD_COMP_CHG_PWD, pmh->nMsgLen=16, myid=0"},
      {723, 8, "KsConnect::DealCmd,err,CMD_COMP_SET_SRV_MSG_READ"},
      {725, 40, "CConnection::DealCmd,err,CMD_COMP_SEND_STA"},
      {727, 0, "CConnection::DealCmd,err,CMD_COMP_SEND_STA_HISTORY"},
      {729, 56, "KsConnect::DealCmd,err,CMD_COMP_GET_HISTORY_FND_MSG"},
      {741, 8, "CConnection::DealCmd,err,CMD_COMP_SET_USER_AUTO_SYNC_LAST_TM"},
  };
  for (const auto& c : cases) {
    // The trace names the code and its line so a failing row can be told apart from the others in
    // the loop.
    SCOPED_TRACE(std::to_string(c.code) + " " + c.line);
    KmClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server_.port()));
    // Recording the log size before sending lets the wait match only text written after this
    // point, so an identical line from an earlier row cannot satisfy this one.
    size_t from = server_.DiagLog().size();
    std::vector<uint8_t> body(c.length, 0);
    // Send is called without flags here, unlike the previous test, which passes them for every
    // row.
    ASSERT_TRUE(client.Send(c.code, 0, body.data(), body.size()));
    EXPECT_TRUE(client.WaitClosed());
    // On failure only the log written since from is printed.
    EXPECT_TRUE(server_.WaitForDiagLine(c.line, 3000, from)) << server_.DiagLog().substr(from);
  }
  // A new closing gate open to a connection that has not logged in gets a
  // case above.
  for (const CommandRow& row : CommandRows()) {
    // The cross-check covers rows that close on gate failure; rows that do not close, or whose
    // cipher rule is kInternal, are out of scope.
    if (row.on_gate_failure != GateFailure::kClose || row.cipher == CipherRule::kInternal) continue;
    // Also skipped are rows a connection that has not logged in may not send, and rows that need
    // no id and accept any length, since no body can make their gate fail from here.
    if (!MaySend(row, kLoginNone) || (!row.needs_my_id && row.length_rule == LengthRule::kAny)) continue;
    // Only the code is matched against the cases; the command table's own line is not compared.
    EXPECT_TRUE(
        std::any_of(std::begin(cases), std::end(cases), [&](const auto& c) { return c.code == row.code; }))
        << row.code << " closes on its gate and has no case here";
  }
}

TEST_F(DispatchTest, ReadOnlyConsoleIsRefusedWritesAndGetsNoSecrets) {
  // Two console passwords are set as digests, "a" for the full administrator and "r" for the
  // read-only one. The MySQL password goes through SettingsTextCodec's encoding, and the anonymous
  // map password is given in plain text.
  server_.AddSettings("\"LoginPwd\": \"" + DigestPassword("a") + "\", \"LoginReadonlyPwd\": \"" +
                      DigestPassword("r") + "\", \"MysqlPwd\": \"" + SettingsTextCodec().Encode("dbsecret") +
                      "\", \"MapServiceAnonymousPwd\": \"anon\"");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  KmClient full, readonly;
  // Both logins expect the same result, 112; the difference shows only in what each may do
  // afterwards.
  Connect(full, Admin("a"), 112);
  Connect(readonly, Admin("r"), 112);
  std::vector<uint8_t> body(8, 0);
  // An 8-byte CMD_UPDATE_OBJ_GROUP_SUM from the read-only console must be answered with
  // CMD_READONLY_REFUSED, not silently dropped.
  ASSERT_TRUE(readonly.Send(CMD_UPDATE_OBJ_GROUP_SUM, 0, body.data(), body.size()));
  EXPECT_TRUE(readonly.ReceiveCmd(CMD_READONLY_REFUSED));

  // Settings: the whole block; its secrets (the MySQL password, the anonymous
  // password's digest) only for the full administrator.
  for (KmClient* c : {&full, &readonly}) {
    ASSERT_TRUE(c->Send(CMD_ADMIN_GET_SETTINGS, 0));
    auto reply = c->ReceiveCmd(CMD_ADMIN_GET_SETTINGS_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->head.nParam, 1);
    // The reply body must be exactly kServerStateSize bytes so the fields below can be read at
    // their offsetof positions in tagServerState.
    ASSERT_EQ(reply->body.size(), kServerStateSize);
    // The MySQL password is read up to its first zero byte; the full administrator must get it
    // decoded back to "dbsecret", the read-only one an empty field.
    std::string pwd(reinterpret_cast<const char*>(&reply->body[offsetof(tagServerState, szMysqlPwd)]));
    EXPECT_EQ(pwd, c == &full ? "dbsecret" : "");
    const char* anonymous =
        reinterpret_cast<const char*>(&reply->body[offsetof(tagServerState, szAnonymousPwd)]);
    // strnlen is bounded by the field size, so a digest that fills szAnonymousPwd is still read
    // whole.
    EXPECT_EQ(std::string(anonymous, strnlen(anonymous, sizeof tagServerState::szAnonymousPwd)),
              c == &full ? DigestPassword("anon") : "");
    int32_t admins;
    // memcpy reads the count without assuming alignment inside the byte buffer; it is 2 here, with
    // both the full and the read-only passwords set.
    std::memcpy(&admins, &reply->body[offsetof(tagServerState, nAdminCount)], 4);
    EXPECT_EQ(admins, 2);
  }
}

TEST_F(DispatchTest, TilesAndMapSources) {
  // Each map has its own directory named by its ID, holding <id>.txt with tag-style fields; map
  // 205 is named Harbour.
  std::string maps = server_.dir() + "/maps";
  std::filesystem::create_directories(maps + "/205");
  std::ofstream(maps + "/205/205.txt") << "<mapID>205</mapID><name>Harbour</name><version>3</version>"
                                          "<maxZoom>18</maxZoom><coordType>2</coordType>";
  const std::string tile = "\x89PNG-not-really-a-png-but-tile-bytes";
  {
    // The writer's scope closes after Finish, so the tile store is complete before the server
    // starts; 101 is the same number each tile request passes as its last argument.
    TileStoreWriter writer(maps, 101, MakeTileStoreKey(kDefaultTileStoreKey), 4096);
    std::string error;
    ASSERT_TRUE(writer.Put(300, 513, 9, tile.data(), tile.size(), 1700000000, &error)) << error;
    ASSERT_TRUE(writer.Finish(&error)) << error;
  }
  // The map service is switched on and pointed at the directory built above.
  server_.AddSettings("\"MapServiceFlag\": 1, \"MapServicePath\": \"" + maps + "\"");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();

  KmClient stranger;  // not logged in: tile and map requests are ignored
  ASSERT_TRUE(stranger.Connect("127.0.0.1", server_.port()));
  std::vector<uint8_t> request = MakeTileRequest(300, 513, 9, 101);
  ASSERT_TRUE(stranger.Send(CMD_GET_TILE, 0, request.data(), request.size()));
  // No reply within the 500 wait is the expected outcome for a connection that has not logged in.
  EXPECT_FALSE(stranger.ReceiveCmd(CMD_GET_TILE_REPLY, 500));

  KmClient client;
  Connect(client, Anonymous(), 0);
  ASSERT_TRUE(client.Send(CMD_GET_TILE, 0, request.data(), request.size()));
  auto reply = client.ReceiveCmd(CMD_GET_TILE_REPLY);
  ASSERT_TRUE(reply);
  // A found tile comes back as a 36-byte header followed by the tile bytes. The 36-byte tile here
  // gives a 72-byte body with 36 stored as an int32 at offset 16.
  ASSERT_EQ(reply->body.size(), 36 + tile.size());
  int32_t length;
  std::memcpy(&length, &reply->body[16], 4);
  EXPECT_EQ(length, int32_t(tile.size()));
  EXPECT_EQ(std::string(reply->body.begin() + 36, reply->body.end()), tile);
  // From byte 20 to the end of the request, the bytes must come back unchanged at the same offsets
  // in the reply.
  EXPECT_TRUE(std::equal(request.begin() + 20, request.end(), reply->body.begin() + 20));  // echoed

  request = MakeTileRequest(301, 513, 9, 101);  // no such tile
  ASSERT_TRUE(client.Send(CMD_GET_TILE, 0, request.data(), request.size()));
  reply = client.ReceiveCmd(CMD_GET_TILE_REPLY);
  ASSERT_TRUE(reply);
  // A missing tile is still answered, with the 36-byte header and no data.
  EXPECT_EQ(reply->body.size(), 36u);

  std::vector<uint8_t> elevation = MakeElevationTileRequest(1, 2, 3, 0);
  ASSERT_TRUE(client.Send(CMD_GET_ELEVATION_TILE, 0, elevation.data(), elevation.size()));
  reply = client.ReceiveCmd(CMD_GET_ELEVATION_TILE_REPLY);
  ASSERT_TRUE(reply);
  // The elevation request is answered with a body equal to the request itself.
  EXPECT_EQ(reply->body, elevation);

  std::vector<uint8_t> sources = MakeMapSourceRequest({205, 999});
  ASSERT_TRUE(client.Send(CMD_GET_MAP_SOURCES, 0, sources.data(), sources.size()));
  reply = client.ReceiveCmd(CMD_GET_MAP_SOURCES_REPLY);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->head.nParam, 2);
  // There is one 436-byte record per requested ID, in request order. The known map 205 starts with
  // its ID as an int32 and has its name at offset 46; the unknown 999 comes back all zeros.
  ASSERT_EQ(reply->body.size(), 2 * 436u);
  int32_t id;
  std::memcpy(&id, reply->body.data(), 4);
  EXPECT_EQ(id, 205);
  EXPECT_STREQ(reinterpret_cast<const char*>(&reply->body[46]), "Harbour");
  EXPECT_EQ(std::vector<uint8_t>(reply->body.begin() + 436, reply->body.end()), std::vector<uint8_t>(436, 0));
}

// Clients that send many tile requests and a time query without waiting get
// every reply, each the right tile, in the order asked, the time last; the
// readers build replies of different connections side by side meanwhile.
TEST_F(DispatchTest, PipelinedTileRequestsAnswerInOrder) {
  std::string maps = server_.dir() + "/maps";
  constexpr int kTiles = 24;
  // Each tile gets a distinct size and fill: x = 0 gives 3000 bytes of 'A', and x = 23 gives 19100
  // bytes of 'X'.
  auto tile_bytes = [](int x) { return std::string(size_t(3000 + 700 * x), char('A' + x)); };
  {
    TileStoreWriter writer(maps, 101, MakeTileStoreKey(kDefaultTileStoreKey), 4096);
    std::string error;
    for (int x = 0; x < kTiles; ++x) {
      std::string bytes = tile_bytes(x);
      ASSERT_TRUE(writer.Put(x, 7, 6, bytes.data(), bytes.size(), 0, &error)) << error;
    }
    ASSERT_TRUE(writer.Finish(&error)) << error;
  }
  server_.AddSettings("\"MapServiceFlag\": 1, \"MapServicePath\": \"" + maps + "\"");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();

  constexpr int kClients = 6;
  KmClient clients[kClients];
  for (KmClient& client : clients) Connect(client, Anonymous(), 0);
  // The port opens before the map service starts: wait for a first tile.
  std::vector<uint8_t> first = MakeTileRequest711(0, 7, 6, 101);
  // A header-only reply means the map service has no tile yet; the loop retries up to 100 times,
  // 50 ms apart.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 100) << "the map service never answered with a tile";
    ASSERT_TRUE(clients[0].Send(CMD_GET_TILE, 0, first.data(), first.size()));
    auto reply = clients[0].ReceiveCmd(CMD_GET_TILE_REPLY);
    ASSERT_TRUE(reply);
    if (reply->body.size() > 36) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Request i of client c asks for x = (5i + c) mod 26. For example c = 2, i = 5 gives 1, and c =
  // 4, i = 4 gives 24, which is not stored and gets a header only.
  auto order_of = [](int c, int i) { return (i * 5 + c) % (kTiles + 2); };  // kTiles and above: no tile
  for (int i = 0; i < kTiles + 2; ++i) {
    for (int c = 0; c < kClients; ++c) {
      int x = order_of(c, i);
      // The reply is checked for c at byte 20 and i at byte 21, so each reply names its client and
      // request.
      std::vector<uint8_t> echo = {0, 0, 0, 0, uint8_t(c), uint8_t(i)};  // echoed from byte 20 on
      std::vector<uint8_t> request = MakeTileRequest711(x, 7, 6, 101, echo);
      ASSERT_TRUE(clients[c].Send(CMD_GET_TILE, 0, request.data(), request.size()));
    }
  }
  // The time query is sent after every tile request, so its reply must come after all of them.
  for (KmClient& client : clients) ASSERT_TRUE(client.Send(CMD_GET_TIME, 0));
  for (int c = 0; c < kClients; ++c) {
    // Client 0 is exempt because it already took replies during the warm-up; the others must read
    // that packet before their tile replies.
    if (c > 0) ASSERT_TRUE(clients[c].ReceiveCmd(CMD_SERVER_STATE));  // sent after the login
    for (int i = 0; i < kTiles + 2; ++i) {
      // Receive takes the next packet of any code, so any reordering or missing reply fails here.
      auto reply = clients[c].Receive();
      ASSERT_TRUE(reply) << "client " << c << " reply " << i;
      ASSERT_EQ(reply->head.nCmd, CMD_GET_TILE_REPLY) << "client " << c << " reply " << i;
      EXPECT_EQ(reply->body[20], c);
      EXPECT_EQ(reply->body[21], i) << "client " << c << ": replies in request order";
      int x = order_of(c, i);
      std::string expect = x < kTiles ? tile_bytes(x) : "";
      EXPECT_EQ(std::string(reply->body.begin() + 36, reply->body.end()), expect)
          << "client " << c << " tile " << x;
    }
    auto last = clients[c].Receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->head.nCmd, CMD_GET_TIME_REPLY);
  }
}

}  // namespace
