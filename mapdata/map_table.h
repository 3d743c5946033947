// The map table that the server advertises to clients: one entry per map
// source found under the map-data directory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct MapTableEntry {
  int32_t map_number;
  uint8_t reserved4[4];
  char name[64];  // built-in name or the definition's name
  uint8_t enabled;
  uint8_t option;  // only kept for map numbers of 200 and more
  uint8_t reserved74[2];
  uint32_t checksum;  // Checksum31 of the definition record; 0 for built-in sources
};
static_assert(sizeof(MapTableEntry) == 80, "a map table entry is 80 bytes");
static_assert(offsetof(MapTableEntry, enabled) == 72 && offsetof(MapTableEntry, checksum) == 76,
              "map table entry field offsets");

constexpr int kMaxMapTableEntries = 32;

// Fills `table` (room for kMaxMapTableEntries) from the sub-directories of
// `map_path` named by exactly three decimal digits, in name order, and
// returns the number of entries. A directory whose internal number has a
// built-in name needs no definition file; any other needs "<dir>/<n>.txt"
// whose mapID equals its number. With `enable_all` every entry is enabled;
// otherwise `selection` ("map option" pairs joined by ",") enables the named
// ones. An unreadable directory gives 0. Logs nothing.
int BuildMapTable(const std::string& map_path, const std::string& selection, bool enable_all,
                  MapTableEntry* table);
