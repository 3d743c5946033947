// Map numbers and internal map numbers.
//
// Directories, definition files and the requests of clients use map numbers;
// the built-in source names and the tile ids use internal map numbers. A
// small alias table links the two; every number outside it means the same in
// both schemes. All functions are pure and safe from any thread.
#pragma once
#include <string>

// A map number of the alias table gives its internal number; any other
// number is kept.
int MapNumberToInternal(int map_number);

// An internal number of the alias table gives its map number; any other
// number is kept.
int InternalToMapNumber(int internal_map);

// The name of a built-in source in the current language, or false when the
// internal number has none. Localization keys without a text stand for
// themselves.
bool BuiltinMapName(int internal_map, std::string* name);

// The internal map of an elevation tile request's source selector: 0 asks
// for SRTM3 (19), any other value for ASTER GDEM (20).
int ElevationSourceToInternal(int source_selector);
