/*
 * Builds the set of enabled map numbers from a raw map table, then answers membership by a linear
 * scan over that set.
 */
#include "mapdata/served_maps.h"

#include <cstring>

ServedMaps ServedMaps::FromTable(const uint8_t* table, int count) {
  ServedMaps served;
  if (!table) return served;
  if (count > kMaxMapTableEntries) count = kMaxMapTableEntries;
  for (int i = 0; i < count; ++i) {
    MapTableEntry entry;
    // memcpy copies each entry out of the table because no alignment is assumed.
    std::memcpy(&entry, table + size_t(i) * sizeof entry, sizeof entry);
    if (entry.enabled) served.maps_[served.count_++] = entry.map_number;
  }
  return served;
}

bool ServedMaps::Serves(int32_t map_number) const {
  for (int i = 0; i < count_; ++i)
    if (maps_[i] == map_number) return true;
  return false;
}
