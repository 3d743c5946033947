// The map commands and the session's own small commands, as functions:
// tiles, map sources, position reports, the key challenge, time, cancel.
#include <gtest/gtest.h>

#include "client/login.h"
#include "foundation/alloc.h"
#include "handler_fixture.h"
#include "mapdata/map_table.h"
#include "net/key_challenge.h"
#include "protocol/tile_records.h"

namespace {

ServedMaps Serving(std::initializer_list<std::pair<int32_t, bool>> maps) {
  std::vector<MapTableEntry> table;
  for (auto [number, enabled] : maps) {
    MapTableEntry e{};
    e.map_number = number;
    e.enabled = enabled;
    table.push_back(e);
  }
  return ServedMaps::FromTable(reinterpret_cast<const uint8_t*>(table.data()), int(table.size()));
}

// A tile goes to the map-data side only for a map that is served; any
// other map is answered as missing without reading.
TEST(MapHandlers, TileRequestsAreServedOnlyForEnabledMaps) {
  struct Case {
    const char* what;
    int32_t map;
    bool served;
  } cases[] = {
      {"enabled map", 205, true}, {"switched-off map", 206, false}, {"map not in the table", 300, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandlerCall call;
    call.services.served = Serving({{205, true}, {206, false}});
    call.body = MakeTileRequest(10, 20, 5, c.map);
    ASSERT_EQ(call.Run(&HandleTile, CMD_GET_TILE), kSessionGoesOn);
    ASSERT_TRUE(call.effects.tile.has_value());
    EXPECT_EQ(call.effects.tile->served, c.served);
    EXPECT_EQ(call.effects.tile->request.x, 10);
    EXPECT_EQ(call.effects.tile->request.y, 20);
    EXPECT_EQ(call.effects.tile->request.z, 5);
    EXPECT_FALSE(call.effects.tile->request.elevation);
    EXPECT_TRUE(call.effects.replies.empty());  // the reply comes with the tile
  }
}

TEST(MapHandlers, ElevationTileRequestIsParsedAsTheShortForm) {
  HandlerCall call;
  call.body = MakeElevationTileRequest(3, 4, 9, 0);
  call.Run(&HandleElevationTile, CMD_GET_ELEVATION_TILE);
  ASSERT_TRUE(call.effects.tile.has_value());
  EXPECT_TRUE(call.effects.tile->request.elevation);
  EXPECT_EQ(call.effects.tile->request.x, 3);
  EXPECT_EQ(call.effects.tile->request.y, 4);
  EXPECT_FALSE(call.effects.tile->served);  // nothing served in this context
}

// Found: the reply carries the tile after the echoed request; not found:
// the request alone.
TEST(MapHandlers, TileReplyWithAndWithoutTheTile) {
  const TileRequest request = ParseTileRequest711(MakeTileRequest(1, 2, 3, 205).data(), kTileRequest711Size);
  const ReplyPacket missing = TileReply(request, TileData());
  EXPECT_EQ(missing.cmd, CMD_GET_TILE_REPLY);
  auto* bytes = static_cast<uint8_t*>(KmMalloc(4));
  std::memcpy(bytes, "TILE", 4);
  const ReplyPacket found = TileReply(request, TileData(bytes, 4));
  EXPECT_EQ(found.cmd, CMD_GET_TILE_REPLY);
  ASSERT_EQ(found.body.size(), missing.body.size() + 4);
  EXPECT_EQ(std::string(found.body.end() - 4, found.body.end()), "TILE");
  const TileRequest elevation = ParseTileRequest281(MakeElevationTileRequest(1, 2, 3, 0).data(), 16);
  EXPECT_EQ(TileReply(elevation, TileData()).cmd, CMD_GET_ELEVATION_TILE_REPLY);
}

// Every map asked for gets its place in the reply; a map not served gets
// an empty definition, whatever is on disk. Asking for none is not answered.
TEST(MapHandlers, MapSourcesAnswerEveryMapAskedFor) {
  HandlerCall call;
  call.body = MakeMapSourceRequest({205, 206});
  EXPECT_EQ(call.Run(&HandleMapSources, CMD_GET_MAP_SOURCES), kSessionGoesOn);
  const ReplyPacket& reply = call.OnlyReply();
  EXPECT_EQ(reply.cmd, CMD_GET_MAP_SOURCES_REPLY);
  EXPECT_EQ(reply.param, 2);
  ASSERT_FALSE(reply.body.empty());
  EXPECT_EQ(reply.body.size() % 2, 0u);
  EXPECT_EQ(std::count(reply.body.begin(), reply.body.end(), 0), std::ptrdiff_t(reply.body.size()));
  call.body.clear();
  call.Run(&HandleMapSources, CMD_GET_MAP_SOURCES);
  EXPECT_TRUE(call.effects.replies.empty());
}

// The report is stored once its time is past the interval since the last
// one stored; it is forwarded live whenever the login says so.
TEST(MapHandlers, PositionReportsByInterval) {
  struct Case {
    const char* what;
    int32_t interval;
    uint32_t last_stored, report_time;
    bool forward;
    bool stored;
  } cases[] = {
      {"past the interval", 60, 1000, 1061, false, true},
      {"at the interval", 60, 1000, 1060, false, false},
      {"no interval", 0, 0, 5000, true, false},
      {"forwarded and stored", 10, 1000, 2000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandlerCall call;
    call.session.my_id = 77;
    call.positions = PositionRules{c.interval, c.last_stored, c.forward, 9};
    call.body.assign(40, 0x11);
    std::memcpy(call.body.data() + 24, &c.report_time, 4);
    ASSERT_EQ(call.Run(&HandlePositionReport, CMD_COMP_SEND_STA, 3), kSessionGoesOn);
    EXPECT_EQ(call.effects.hand_over.has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ(call.effects.hand_over->cmd, CMD_COMP_SEND_STA);
      EXPECT_EQ(call.effects.hand_over->param, 3);
      EXPECT_EQ(call.effects.hand_over->body, call.body);
      EXPECT_EQ(call.effects.hand_over->stored_time_if_taken, c.report_time);
    }
    ASSERT_EQ(call.effects.forward_to_admins.size(), c.forward ? 56u : 0u);
    if (c.forward) {
      int64_t id;
      int32_t value;
      std::memcpy(&id, call.effects.forward_to_admins.data(), 8);
      std::memcpy(&value, call.effects.forward_to_admins.data() + 8, 4);
      EXPECT_EQ(id, 77);
      EXPECT_EQ(value, 9);
      EXPECT_TRUE(
          std::equal(call.body.begin(), call.body.end(), call.effects.forward_to_admins.begin() + 16));
    }
    EXPECT_TRUE(call.effects.replies.empty());
  }
}

// The key the challenge announces is the one the session takes on.
TEST(MapHandlers, KeyChallengeSetsTheKeyItAnnounces) {
  HandlerCall call;
  call.Run(&HandleKeyChallenge, CMD_CONNECTION_ACCEPTED);
  const ReplyPacket& reply = call.OnlyReply();
  EXPECT_EQ(reply.cmd, CMD_KEY_CHALLENGE);
  EXPECT_EQ(reply.flags, 0);  // the client has no key yet
  ASSERT_EQ(reply.body.size(), sizeof(tagKeyChallenge));
  tagKeyChallenge challenge;
  std::memcpy(&challenge, reply.body.data(), sizeof challenge);
  EXPECT_EQ(challenge.nSlot, 3);
  EXPECT_EQ(uint32_t(challenge.nTime), 1700000000u);
  uint8_t key[kIdeaKeySize];
  DeriveKey(challenge.szChars, key);
  ASSERT_TRUE(call.effects.key.has_value());
  EXPECT_EQ(std::memcmp(call.effects.key->key, key, sizeof key), 0);
  EXPECT_EQ(call.effects.key->login_time, 1700000000u);
}

TEST(MapHandlers, TimeCancelAndClose) {
  HandlerCall call;
  call.Run(&HandleTime, CMD_GET_TIME);
  EXPECT_EQ(call.OnlyReply().cmd, CMD_GET_TIME_REPLY);
  EXPECT_EQ(call.OnlyReply().body, (std::vector<uint8_t>{0x00, 0xF1, 0x53, 0x65}));  // 1700000000

  int32_t fields[3] = {CMD_GET_TILE_REPLY, 42, 0};
  call.body.assign(reinterpret_cast<uint8_t*>(fields), reinterpret_cast<uint8_t*>(fields) + sizeof fields);
  call.Run(&HandleCancel, CMD_CANCEL_REQ);
  ASSERT_TRUE(call.effects.cancel.has_value());
  EXPECT_EQ(call.effects.cancel->cmd, CMD_GET_TILE_REPLY);
  EXPECT_EQ(call.effects.cancel->request_id, 42);
  EXPECT_EQ(call.OnlyReply().cmd, CMD_CANCEL_REPLY);

  EXPECT_EQ(call.Run(&HandleConnectionClosed, CMD_CONNECTION_CLOSED), kSessionEnds);
}

}  // namespace
