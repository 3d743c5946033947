// The commands every logged-in session may send that the session answers
// itself: the key challenge, the time, cancelling a parted reply, tiles,
// map sources and position reports.
#include <cstring>

#include "foundation/latency_histogram.h"
#include "mapdata/map_alias.h"
#include "mapdata/map_source_reply.h"
#include "net/key_challenge.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"
#include "protocol/tile_records.h"
#include "session/session_handler.h"

namespace {

constexpr size_t kPositionReportSize = 40;
constexpr size_t kPositionTimeOffset = 24;
constexpr size_t kForwardHeaderSize = 16;

int32_t InternalMap(const TileRequest& request) {
  return request.elevation ? ElevationSourceToInternal(request.elevation_source)
                           : MapNumberToInternal(request.map_number);
}

// The map whose folder holds the tile: the number of its map table entry.
int32_t StoreMapNumber(const TileRequest& request) {
  return InternalToMapNumber(InternalMap(request));
}

// A map that is not served (switched off) is answered as missing at once.
int AskTile(const TileRequest& request, SessionServices& services, SessionEffects& effects) {
  effects.tile = SessionEffects::Tile{request, services.Served().Serves(StoreMapNumber(request))};
  return kSessionGoesOn;
}

}  // namespace

int HandleKeyChallenge(const SessionRequest& request, SessionServices&, SessionEffects& effects) {
  tagKeyChallenge challenge{};
  MakeChallengeChars(challenge.szChars);
  challenge.nSlot = request.slot;
  challenge.nTime = static_cast<int32_t>(request.now);
  SessionEffects::Key key{};
  DeriveKey(challenge.szChars, key.key);
  key.login_time = request.now;
  effects.key = key;
  effects.Reply(CMD_KEY_CHALLENGE, 0, 0, &challenge, sizeof challenge);
  return kSessionGoesOn;
}

int HandleTime(const SessionRequest& request, SessionServices&, SessionEffects& effects) {
  const uint32_t now = request.now;
  effects.Reply(CMD_GET_TIME_REPLY, kFlagEnciphered, 0, &now, sizeof now);
  return kSessionGoesOn;
}

// The body (12 bytes, checked by the table): the reply code to cancel, its
// request id, and a field not used.
int HandleCancel(const SessionRequest& request, SessionServices&, SessionEffects& effects) {
  int32_t fields[3];
  std::memcpy(fields, request.body, sizeof fields);
  effects.cancel = SessionEffects::Cancel{static_cast<uint16_t>(fields[0]), fields[1]};
  effects.Reply(CMD_CANCEL_REPLY, kFlagEnciphered, 0);
  return kSessionGoesOn;
}

// The table lets only logged-in sessions reach the tile commands.
int HandleElevationTile(const SessionRequest& request, SessionServices& services, SessionEffects& effects) {
  return AskTile(ParseTileRequest281(request.body, size_t(request.length)), services, effects);
}

int HandleTile(const SessionRequest& request, SessionServices& services, SessionEffects& effects) {
  return AskTile(ParseTileRequest711(request.body, size_t(request.length)), services, effects);
}

ReplyPacket TileReply(const TileRequest& request, const TileData& tile) {
  ReplyPacket reply;
  reply.cmd = request.elevation ? CMD_GET_ELEVATION_TILE_REPLY : CMD_GET_TILE_REPLY;
  reply.flags = kFlagEnciphered | kFlagCompressed;
  reply.body = request.elevation ? BuildTileReply282(request, tile.data(), tile.length())
                                 : BuildTileReply712(request, tile.data(), tile.length());
  return reply;
}

int HandleMapSources(const SessionRequest& request, SessionServices& services, SessionEffects& effects) {
  int count = 0;
  std::vector<uint8_t> body = BuildMapSourceListReply(services.Access().map_path, services.Served(),
                                                      request.body, size_t(request.length), &count);
  if (count == 0) return kSessionGoesOn;
  effects.Reply(CMD_GET_MAP_SOURCES_REPLY, kFlagEnciphered | kFlagCompressed, count, body.data(),
                body.size());
  return kSessionGoesOn;
}

// The body is 40 bytes from a logged-in session (checked by the table).
// The store interval counts from the last report the database side took:
// a report refused at the hand-over (the database side not connected) is
// lost, and the next one must still be stored.
int HandlePositionReport(const SessionRequest& request, SessionServices&, SessionEffects& effects) {
  const PositionRules& rules = *request.positions;
  uint32_t report_time;
  std::memcpy(&report_time, request.body + kPositionTimeOffset, sizeof report_time);
  if (rules.store_interval > 0 &&
      int64_t(report_time) - int64_t(rules.last_stored_time) > rules.store_interval) {
    DbHandOver hand_over;
    hand_over.cmd = CMD_COMP_SEND_STA;
    hand_over.param = request.param;
    hand_over.body.assign(request.body, request.body + kPositionReportSize);
    hand_over.stored_time_if_taken = report_time;
    effects.hand_over = std::move(hand_over);
  }
  if (rules.forward_live) {
    std::vector<uint8_t>& body = effects.forward_to_admins;
    body.assign(kForwardHeaderSize + kPositionReportSize, 0);
    const int64_t my_id = request.session->my_id;
    std::memcpy(body.data(), &my_id, sizeof my_id);
    std::memcpy(body.data() + 8, &rules.forwarded_value, sizeof rules.forwarded_value);
    std::memcpy(body.data() + kForwardHeaderSize, request.body, kPositionReportSize);
  }
  return kSessionGoesOn;
}
