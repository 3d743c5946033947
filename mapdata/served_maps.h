// ServedMaps: the maps whose tiles and source definitions the server hands
// out, which are those with an enabled entry in the map table. A map the
// administrator switched off, or one the table does not list, is answered as
// missing, whatever is on disk. A plain value, cheap to copy.
#pragma once
#include <cstdint>

#include "mapdata/map_table.h"

class ServedMaps {
 public:
  ServedMaps() = default;  // serves nothing
  // From the first `count` entries of a map table as the server state block
  // holds it (80 bytes each, no alignment assumed).
  static ServedMaps FromTable(const uint8_t* table, int count);

  bool Serves(int32_t map_number) const;

 private:
  int32_t maps_[kMaxMapTableEntries] = {};
  int count_ = 0;
};
