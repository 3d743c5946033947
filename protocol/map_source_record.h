// The map source record: one map source's definition as the server reads it
// from the file beside its tiles, and as a map source list reply (716)
// carries it, one record per map number asked for.
#pragma once
#include <cstddef>
#include <cstdint>

struct MapSourceDef {
  int32_t mapID;
  int32_t bigLayer;
  int32_t smallLayer;
  uint8_t reserved12[8];
  int32_t maxZoomGiven;  // 1 once maxZoom was read
  int32_t maxZoom;
  int32_t coordType;   // 1 China offset, 2 latitude/longitude, 0 otherwise
  int32_t tileFormat;  // 4 PNG, 3 other; 0 when not given
  int32_t tileSize;    // 512, or 0 for the usual size
  int32_t version;
  uint8_t layerGiven;  // 1 when bigLayer or smallLayer was given
  uint8_t tileType;    // 1 satellite
  char name[64];
  char host[64];
  uint16_t port;  // 80 when a host is given without a port
  uint8_t hostRangeFirst;
  uint8_t hostRangeLast;
  char url[256];
  uint8_t reserved434[2];
};
static_assert(sizeof(MapSourceDef) == 436, "the definition record is 436 bytes");
static_assert(offsetof(MapSourceDef, maxZoomGiven) == 20 && offsetof(MapSourceDef, version) == 40 &&
                  offsetof(MapSourceDef, name) == 46 && offsetof(MapSourceDef, port) == 174 &&
                  offsetof(MapSourceDef, url) == 178,
              "definition record field offsets");
