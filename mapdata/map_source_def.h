// Map source definitions: the small tagged text file beside a map source's
// tiles, read into the 436-byte map source record.
//
// The file holds values as "<key>value</key>", anywhere in the text; the first
// opening tag of a key counts. Pure functions, safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/map_source_record.h"

// Fills `def` from the text of a definition file. `def` should be zeroed by
// the caller; reading stops at the first missing required key (mapID, name,
// version, maxZoom, coordType, in that order) and returns false, leaving the
// fields read so far. `text` must stay readable up to its NUL.
bool ParseMapSourceDef(const char* text, MapSourceDef* def);

// Zeroes `def`, reads the whole file at `path` and parses it. An unreadable or
// empty file gives false.
bool LoadMapSourceDef(const std::string& path, MapSourceDef* def);
