/*
 * Answers a map source list request. It reads each 32-bit map number from the request body and
 * finds that map's definition file under the map path. Maps that `served` serves get their record
 * loaded from that file; every other number gets a zero record. The records are appended, in
 * request order, to one flat byte vector.
 */
#include "mapdata/map_source_reply.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mapdata/map_source_def.h"

namespace {

bool IsFile(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::string DefinitionPath(const std::string& map_path, int32_t map_number) {
  char path[1024];
  // For map 7 this tries "P/7/7.txt" first; for numbers of 100 and above both forms give the same
  // path.
  snprintf(path, sizeof path, "%s/%d/%d.txt", map_path.c_str(), map_number, map_number);
  if (IsFile(path)) return path;
  // Maps numbered below 100 live in zero-padded directories such as "050".
  snprintf(path, sizeof path, "%s/%03d/%d.txt", map_path.c_str(), map_number, map_number);
  // Returned even when this file is absent too; the load then fails and the record stays zero.
  return path;
}

}  // namespace

std::vector<uint8_t> BuildMapSourceListReply(const std::string& map_path, const ServedMaps& served,
                                             const uint8_t* body, size_t length, int* count) {
  // A 10-byte body gives n = 2, and its last 2 bytes are ignored.
  int n = int(std::min<size_t>(length / 4, kMaxMapSourceRequest));
  std::vector<uint8_t> reply(size_t(n) * sizeof(MapSourceDef));
  for (int i = 0; i < n; ++i) {
    int32_t map_number;
    // Copied rather than cast because the body has no alignment guarantee; the number is taken in
    // host byte order.
    memcpy(&map_number, body + 4 * i, 4);
    MapSourceDef def{};
    // Zero or partly filled on failure.
    if (served.Serves(map_number)) LoadMapSourceDef(DefinitionPath(map_path, map_number), &def);
    memcpy(reply.data() + size_t(i) * sizeof def, &def, sizeof def);
  }
  *count = n;
  return reply;
}
