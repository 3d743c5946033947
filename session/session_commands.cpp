// The commands a session answers itself besides login: the administrator
// dispatch, position reports with live forwarding, tiles and map sources.
#include <cstring>

#include "foundation/diag_log.h"
#include "mapdata/map_alias.h"
#include "mapdata/map_data_thread.h"
#include "mapdata/map_source_reply.h"
#include "net/engine.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"
#include "protocol/server_state.h"
#include "protocol/tile_records.h"
#include "session/session.h"
#include "session/session_broadcast.h"
#include "session/session_context.h"

namespace {

constexpr size_t kPositionReportSize = 40;
constexpr size_t kPositionTimeOffset = 24;
constexpr size_t kForwardHeaderSize = 16;

}  // namespace

// 102: the whole state block, then the machine lookup entries.
int Session::AdminSettings(Packet*) {
  std::vector<uint8_t> body = AdminServerState(context_->State(), readonly_level_ > 0);
  std::vector<MapClientEntry> machines = context_->registry().Machines();
  const auto* bytes = reinterpret_cast<const uint8_t*>(machines.data());
  body.insert(body.end(), bytes, bytes + machines.size() * sizeof(MapClientEntry));
  SendReply(this, kFlagEnciphered | kFlagCompressed, 0, CMD_ADMIN_GET_SETTINGS_REPLY, 1, body.data(),
            int32_t(body.size()), 0);
  return 0;
}

// The body is 40 bytes from a logged-in session (checked by the table).
int Session::PositionReport(Packet* skb) {
  uint32_t report_time;
  std::memcpy(&report_time, skb->Body() + kPositionTimeOffset, sizeof report_time);
  if (store_interval_ > 0 && int64_t(report_time) - int64_t(last_stored_time_) > store_interval_) {
    last_stored_time_ = report_time;
    std::memcpy(last_stored_report_, skb->Body(), kPositionReportSize);
    HandOverToDb(CMD_COMP_SEND_STA, skb->Head().nParam, skb->Body(), int32_t(kPositionReportSize));
  }
  if (forward_live_) {
    uint8_t body[kForwardHeaderSize + kPositionReportSize] = {};
    std::memcpy(body, &my_id_, sizeof my_id_);
    std::memcpy(body + 8, &forwarded_value_, sizeof forwarded_value_);
    std::memcpy(body + kForwardHeaderSize, skb->Body(), kPositionReportSize);
    ForwardToAdmins(body, sizeof body, CMD_COMP_SEND_STA, 1);
  }
  return 0;
}

// Keeps the own slot lock and locks one administrator slot after another;
// administrators never lock user slots while holding their own, so this
// order cannot deadlock.
void Session::ForwardToAdmins(const uint8_t* body, int32_t length, uint16_t cmd, int32_t param) {
  SendToSessions(engine(), context_->registry().AdminSockets(), Socket(), kLoginAdmin, cmd, param, body,
                 length);
}

namespace {

int32_t InternalMap(const TileRequest& request) {
  return request.elevation ? ElevationSourceToInternal(request.elevation_source)
                           : MapNumberToInternal(request.map_number);
}

void SendTileReply(Session* session, const TileRequest& request, const TileData& tile) {
  const bool elevation = request.elevation;
  std::vector<uint8_t> body = elevation ? BuildTileReply282(request, tile.data(), tile.length())
                                        : BuildTileReply712(request, tile.data(), tile.length());
  SendReply(session, kFlagEnciphered | kFlagCompressed, 0,
            elevation ? CMD_GET_ELEVATION_TILE_REPLY : CMD_GET_TILE_REPLY, 0, body.data(),
            int32_t(body.size()), 0);
}

// The tile is read on the map-data side while this connection pauses (its
// worker goes on with other connections); the reply is sent from there,
// under the slot lock, if the slot still holds this session.
void AnswerTile(Session* session, MapDataThread* map_data, const TileRequest& request) {
  Engine* engine = session->engine();
  const int sock = session->Socket();
  const int32_t serial = session->SessionSerial();
  auto done = [engine, sock, serial, request](TileData tile) {
    Connection* connection = engine->LockSlotGetConnection(sock);
    if (!connection) return;
    auto* same = dynamic_cast<Session*>(connection);
    if (same && same->SessionSerial() == serial) {
      SendTileReply(same, request, tile);
      same->Resume();
    }
    engine->UnlockSlot(sock);
  };
  if (map_data && engine) {
    session->Pause();
    if (map_data->RequestTileAsync(request.x, request.y, request.z, InternalMap(request), std::move(done)))
      return;
    session->Resume();
  }
  SendTileReply(session, request, TileData());
}

}  // namespace

// The table lets only logged-in sessions reach the tile commands.
int Session::ElevationTile(Packet* skb) {
  AnswerTile(this, context_->map_data(), ParseTileRequest281(skb->Body(), size_t(skb->MsgLen())));
  return 0;
}

int Session::Tile(Packet* skb) {
  AnswerTile(this, context_->map_data(), ParseTileRequest711(skb->Body(), size_t(skb->MsgLen())));
  return 0;
}

int Session::MapSources(Packet* skb) {
  int count = 0;
  std::vector<uint8_t> body =
      BuildMapSourceListReply(context_->Access().map_path, skb->Body(), size_t(skb->MsgLen()), &count);
  if (count == 0) return 0;
  SendReply(this, kFlagEnciphered | kFlagCompressed, 0, CMD_GET_MAP_SOURCES_REPLY, count, body.data(),
            int32_t(body.size()), 0);
  return 0;
}
