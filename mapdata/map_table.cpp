/*
 * Builds the advertised map table by walking the map-data directory. Each sub-directory named by
 * three digits becomes one entry. The entry takes a built-in name when one exists; otherwise it
 * takes the name from its definition file, whose record is also checksummed. Filling stops at 32
 * entries. Afterwards every entry is enabled, or only those named by the selection are enabled.
 */
#include "mapdata/map_table.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "crypto/checksum31.h"
#include "foundation/text_convert.h"
#include "mapdata/dir_listing.h"
#include "mapdata/map_alias.h"
#include "mapdata/map_source_def.h"

namespace {

bool IsMapDirectoryName(const char* name) {
  // "050" passes, while "50", "0500" and "05a" do not.
  return strlen(name) == 3 && isdigit(uint8_t(name[0])) && isdigit(uint8_t(name[1])) &&
         isdigit(uint8_t(name[2]));
}

// Makes the entry for one map directory, or returns false to skip it.
bool MakeEntry(const std::string& map_path, const char* dir_name, MapTableEntry* entry) {
  // "050" gives 50, since atoi reads the leading zeros as decimal.
  int map_number = atoi(dir_name);
  *entry = MapTableEntry{};
  entry->map_number = map_number;
  std::string name;
  if (BuiltinMapName(MapNumberToInternal(map_number), &name)) {
    CopyUtf8ToField(name, entry->name, sizeof entry->name);
    return true;
  }
  char path[1024];
  snprintf(path, sizeof path, "%s/%s/%d.txt", map_path.c_str(), dir_name, map_number);
  MapSourceDef def;
  // A definition whose mapID differs from its directory, such as mapID 51 in "050", drops the
  // directory.
  if (!LoadMapSourceDef(path, &def) || def.mapID != map_number) return false;
  static_assert(sizeof def.name == sizeof entry->name);
  memcpy(entry->name, def.name, sizeof entry->name);
  // The checksum covers the whole record, zero padding included, because LoadMapSourceDef zeroes
  // it first.
  entry->checksum = Checksum31(&def, sizeof def);
  return true;
}

// Applies "map option" pairs joined by ","; a pair that does not give two
// numbers is passed over.
void ApplySelection(const std::string& selection, MapTableEntry* table, int count) {
  const char* p = selection.c_str();
  while (*p) {
    int map_number, option;
    // For the selection "201 3,5 7", entry 201 gets option 3 and entry 5 gets option 0; a piece
    // such as "5,6" reads only one number and is skipped.
    if (sscanf(p, "%d %d", &map_number, &option) == 2) {
      for (int i = 0; i < count; ++i) {
        if (table[i].map_number != map_number) continue;
        table[i].enabled = 1;
        table[i].option = map_number >= 200 ? uint8_t(option) : 0;
      }
    }
    const char* comma = strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
}

}  // namespace

int BuildMapTable(const std::string& map_path, const std::string& selection, bool enable_all,
                  MapTableEntry* table) {
  int count = 0;
  for (const DirEntry& d : ListDirectory(map_path)) {
    // Directories listed after the 32nd entry are never examined.
    if (count == kMaxMapTableEntries) break;
    if (!d.is_directory || !IsMapDirectoryName(d.name)) continue;
    // A skipped directory leaves its slot to be overwritten by the next candidate.
    if (MakeEntry(map_path, d.name, &table[count])) ++count;
  }
  if (enable_all) {
    for (int i = 0; i < count; ++i) {
      table[i].enabled = 1;
      table[i].option = 0;
    }
  } else {
    ApplySelection(selection, table, count);
  }
  return count;
}
