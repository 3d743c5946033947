// The answer to a map source list request: the full definition record of
// each map number asked for.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mapdata/served_maps.h"

// One request answers at most this many map numbers (each costs 436 reply
// bytes, so a full answer is about 110 KB); numbers beyond it are not
// answered. The map table itself holds at most 32 sources.
constexpr int kMaxMapSourceRequest = 256;

// The request body is a list of 32-bit map numbers (a trailing partial number
// is ignored). For each, in order, the record of "P/<n>/<n>.txt", or of
// "P/<nnn>/<n>.txt" (the three-digit directory the map table lists) when the
// plain directory has no such file; a missing or incomplete file leaves the
// record zero or partly filled. A map that `served` does not serve (switched
// off) gets a zero record, as a missing file does, whatever is on disk.
// Returns the records (436 bytes each) and sets `*count` to their number; an
// empty request gives count 0 and no bytes, which the caller answers with
// nothing.
std::vector<uint8_t> BuildMapSourceListReply(const std::string& map_path, const ServedMaps& served,
                                             const uint8_t* body, size_t length, int* count);
