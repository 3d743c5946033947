#include "session/tile_answer.h"

#include "foundation/latency_histogram.h"
#include "mapdata/map_alias.h"
#include "mapdata/map_data_thread.h"
#include "net/engine.h"
#include "net/packet_codec.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"
#include "session/locked_session.h"
#include "session/session.h"
#include "session/session_handler.h"

namespace {

int32_t InternalMap(const TileRequest& request) {
  return request.elevation ? ElevationSourceToInternal(request.elevation_source)
                           : MapNumberToInternal(request.map_number);
}

void SendTileReply(Session* session, const TileRequest& request, const TileData& tile) {
  ReplyPacket reply = TileReply(request, tile);
  SendReply(session, reply.flags, 0, reply.cmd, 0, reply.body.data(), int32_t(reply.body.size()), 0);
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

uint16_t TileReplyCode(const TileRequest& request) {
  return request.elevation ? CMD_GET_ELEVATION_TILE_REPLY : CMD_GET_TILE_REPLY;
}

// Runs on a map-data reader with the tiles of a batch. The replies are
// built together, outside every slot lock, so that their digests and
// encipherments share the SIMD lanes; each is then queued under its slot
// lock if the slot still holds the same session, which handles packets
// again from then on.
void FinishTileReplies(TileBatch& tickets) {
  struct Reply {
    SessionTileTicket* ticket;
    PacketCipher cipher;        // the session's key, copied under its slot lock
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
    builds[i] = ReplyBuild{&r.cipher,
                           kFlagEnciphered | kFlagCompressed,
                           0,
                           TileReplyCode(r.ticket->request),
                           0,
                           r.head.data(),
                           int32_t(r.head.size()),
                           0,
                           tile.data(),
                           tile.length()};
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

}  // namespace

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
