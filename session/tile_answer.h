// Answering a tile request: the tile is read on the map-data side while the
// session's connection pauses (its worker goes on with other connections),
// so its replies stay in request order: the next packet is handled only
// once the tile's reply is queued.
//
// Thread rule: AnswerTile runs on the command thread with the session's
// slot locked; the reply is queued from a map-data reader, under the slot
// lock, only while the slot still holds the same session.
#pragma once
#include "protocol/tile_records.h"

class MapDataThread;
class Session;

// `served` false (a map switched off) or no map-data thread: answered as
// missing at once.
void AnswerTile(Session* session, MapDataThread* map_data, bool served, const TileRequest& request);
