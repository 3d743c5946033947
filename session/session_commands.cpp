// The commands a session answers itself besides login: the administrator
// dispatch, position reports with live forwarding, tiles and map sources.
#include <cstring>

#include "foundation/diag_log.h"
#include "foundation/latency_histogram.h"
#include "mapdata/map_alias.h"
#include "mapdata/map_data_thread.h"
#include "mapdata/map_source_reply.h"
#include "net/engine.h"
#include "net/packet_codec.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"
#include "protocol/readonly_levels.h"
#include "protocol/server_state.h"
#include "protocol/tile_records.h"
#include "session/locked_session.h"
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
  std::vector<uint8_t> body = AdminServerState(context_->State(), readonly_level_ > kReadOnlyOff);
  std::vector<MapClientEntry> machines = context_->registry().Machines();
  const auto* bytes = reinterpret_cast<const uint8_t*>(machines.data());
  body.insert(body.end(), bytes, bytes + machines.size() * sizeof(MapClientEntry));
  SendReply(this, kFlagEnciphered | kFlagCompressed, 0, CMD_ADMIN_GET_SETTINGS_REPLY, 1, body.data(),
            int32_t(body.size()), 0);
  return 0;
}

// The body is 40 bytes from a logged-in session (checked by the table).
// The store interval counts from the last report the database side took:
// a report refused at the hand-over (the database side not connected) is
// lost, and the next one must still be stored.
int Session::PositionReport(Packet* skb) {
  uint32_t report_time;
  std::memcpy(&report_time, skb->Body() + kPositionTimeOffset, sizeof report_time);
  if (store_interval_ > 0 && int64_t(report_time) - int64_t(last_stored_time_) > store_interval_ &&
      HandOverToDb(CMD_COMP_SEND_STA, skb->Head().nParam, skb->Body(), int32_t(kPositionReportSize))) {
    last_stored_time_ = report_time;
    std::memcpy(last_stored_report_, skb->Body(), kPositionReportSize);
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

// The map whose folder holds the tile: the number of its map table entry.
int32_t StoreMapNumber(const TileRequest& request) { return InternalToMapNumber(InternalMap(request)); }

std::vector<uint8_t> TileReplyBody(const TileRequest& request, const TileData& tile) {
  return request.elevation ? BuildTileReply282(request, tile.data(), tile.length())
                           : BuildTileReply712(request, tile.data(), tile.length());
}

uint16_t TileReplyCode(const TileRequest& request) {
  return request.elevation ? CMD_GET_ELEVATION_TILE_REPLY : CMD_GET_TILE_REPLY;
}

void SendTileReply(Session* session, const TileRequest& request, const TileData& tile) {
  std::vector<uint8_t> body = TileReplyBody(request, tile);
  SendReply(session, kFlagEnciphered | kFlagCompressed, 0, TileReplyCode(request), 0, body.data(),
            int32_t(body.size()), 0);
}

// A tile request on its way through the map-data readers: where the reply
// goes and what it echoes.
struct SessionTileTicket : TileTicket {
  SessionTileTicket(const TileQuery& query, Engine* e, int s, int32_t serial, const TileRequest& r)
      : TileTicket(query), engine(e), sock(s), session_serial(serial), request(r) {}
  Engine* engine;
  int sock;
  int32_t session_serial;
  TileRequest request;
  LatencyClock::time_point started = LatencyClock::now();
};

// The session behind a ticket, with its slot locked; empty (slot unlocked)
// when the connection has gone or the slot holds another session by now.
LockedSession LockTicketSession(const SessionTileTicket& t) {
  return LockedSession(t.engine, t.sock, t.session_serial);
}

// Runs on a map-data reader with the tiles of a batch. The replies are
// built together, outside every slot lock, so that their digests and
// encipherments share the SIMD lanes; each is then queued under its slot
// lock if the slot still holds the same session, which handles packets
// again from then on.
void FinishTileReplies(TileBatch& tickets) {
  struct Reply {
    SessionTileTicket* ticket;
    PacketCipher cipher;  // the session's key, copied under its slot lock
    std::vector<uint8_t> head;  // the reply body in front of the tile
  };
  std::vector<Reply> replies;
  replies.reserve(tickets.size());
  for (auto& ticket : tickets) {
    auto* t = static_cast<SessionTileTicket*>(ticket.get());
    LockedSession session = LockTicketSession(*t);
    if (!session) continue;
    replies.push_back({t, session->Cipher(), BuildTileReplyHead(t->request, t->tile.length())});
  }
  std::vector<ReplyBuild> builds(replies.size());
  for (size_t i = 0; i < replies.size(); ++i) {
    const Reply& r = replies[i];
    const TileData& tile = r.ticket->tile;
    builds[i] = ReplyBuild{&r.cipher, kFlagEnciphered | kFlagCompressed, 0, TileReplyCode(r.ticket->request), 0,
                           r.head.data(), int32_t(r.head.size()), 0, tile.data(), tile.length()};
  }
  BuildPackets(builds.data(), builds.size());
  for (size_t i = 0; i < replies.size(); ++i) {
    const SessionTileTicket& t = *replies[i].ticket;
    LockedSession session = LockTicketSession(t);
    if (!session) {
      FreePacket(builds[i].packet);
      continue;
    }
    if (builds[i].packet) session->QueueReply(builds[i].packet);
    RequestLatency(TimedRequest::kTile).ObserveSince(t.started);
    session->Resume();
  }
}

// The tile is read on the map-data side while this connection pauses (its
// worker goes on with other connections), so its replies stay in request
// order: the next packet is handled only once the tile's reply is queued.
// A map that is not served (switched off) is answered as missing at once.
void AnswerTile(Session* session, MapDataThread* map_data, bool served, const TileRequest& request) {
  const LatencyClock::time_point started = LatencyClock::now();
  Engine* engine = session->engine();
  if (served && map_data && engine) {
    TileQuery query{request.x, request.y, request.z, InternalMap(request)};
    session->Pause();
    if (map_data->Submit(std::make_unique<SessionTileTicket>(query, engine, session->Socket(),
                                                             session->SessionSerial(), request),
                         &FinishTileReplies))
      return;
    session->Resume();
  }
  SendTileReply(session, request, TileData());
  RequestLatency(TimedRequest::kTile).ObserveSince(started);
}

}  // namespace

// The table lets only logged-in sessions reach the tile commands.
int Session::ElevationTile(Packet* skb) {
  const TileRequest request = ParseTileRequest281(skb->Body(), size_t(skb->MsgLen()));
  AnswerTile(this, context_->map_data(), context_->Served().Serves(StoreMapNumber(request)), request);
  return 0;
}

int Session::Tile(Packet* skb) {
  const TileRequest request = ParseTileRequest711(skb->Body(), size_t(skb->MsgLen()));
  AnswerTile(this, context_->map_data(), context_->Served().Serves(StoreMapNumber(request)), request);
  return 0;
}

int Session::MapSources(Packet* skb) {
  int count = 0;
  std::vector<uint8_t> body = BuildMapSourceListReply(context_->Access().map_path, context_->Served(),
                                                      skb->Body(), size_t(skb->MsgLen()), &count);
  if (count == 0) return 0;
  SendReply(this, kFlagEnciphered | kFlagCompressed, 0, CMD_GET_MAP_SOURCES_REPLY, count, body.data(),
            int32_t(body.size()), 0);
  return 0;
}
