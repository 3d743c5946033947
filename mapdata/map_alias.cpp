/*
 * Translates map numbers through one alias table searched in both directions, and names built-in
 * sources from a second table via Text.
 */
#include "mapdata/map_alias.h"

#include "i18n/localization.h"

namespace {

struct Alias {
  int internal_map;
  int map_number;
};

// Pairs are {internal, map number}: map number 10 means internal 19, while internal 10 is map
// number 160; a number such as 50 appears in neither column and stays itself.
const Alias kAliases[] = {
    {19, 10}, {20, 11},  {0, 100},  {1, 101},  {4, 102},  {7, 103},  {8, 104},  {5, 105},
    {3, 106}, {31, 130}, {34, 132}, {32, 135}, {33, 136}, {10, 160}, {21, 161},
};

struct BuiltinName {
  int internal_map;
  const char* text;
  bool localized;  // a localization key rather than a literal name
};

const BuiltinName kBuiltinNames[] = {
    {0, "UTF8ID_GOOGLE_MAP", true},         {1, "UTF8ID_GOOGLE_SATELLITE_MAP", true},
    {3, "UTF8ID_SOGOU_MAP", true},          {4, "UTF8ID_GOOGLE_CONTOUR_MAP", true},
    {5, "UTF8ID_BAIDU_MAP", true},          {6, "UTF8ID_GOOGLE_SATELLITE_TXT_MAP", true},
    {7, "UTF8ID_BING_SATELLITE_MAP", true}, {8, "UTF8ID_OPEN_CYCLE_MAP", true},
    {10, "UTF8ID_GOOGLE_LAYER_TXT", true},  {19, "SRTM3", false},
    {20, "ASTER GDEM V2", false},           {21, "UTF8ID_GOOGLE_LAYER_TXT_BIG", true},
    {31, "UTF8ID_GOOGLE_MAP_BIG", true},    {32, "UTF8ID_BAIDU_MAP_BIG", true},
    {33, "UTF8ID_SOGOU_MAP_BIG", true},     {100, "UTF8ID_ALL_MAP", true},
};

}  // namespace

int MapNumberToInternal(int map_number) {
  for (const Alias& a : kAliases)
    if (a.map_number == map_number) return a.internal_map;
  return map_number;
}

int InternalToMapNumber(int internal_map) {
  for (const Alias& a : kAliases)
    if (a.internal_map == internal_map) return a.map_number;
  return internal_map;
}

bool BuiltinMapName(int internal_map, std::string* name) {
  for (const BuiltinName& b : kBuiltinNames) {
    if (b.internal_map != internal_map) continue;
    *name = b.localized ? Text(b.text) : std::string(b.text);
    return true;
  }
  return false;
}

int ElevationSourceToInternal(int source_selector) {
  // 19 and 20 are the internal numbers named SRTM3 and ASTER GDEM V2, map numbers 10 and 11.
  return source_selector == 0 ? 19 : 20;
}
