/*
 * Turns a map source definition text into a MapSourceDef record. Each value comes from TagValue
 * into a 64-byte buffer, and numbers are read from it by strtol. ParseMapSourceDef first reads the
 * five required keys, stopping at the first one that is missing. It then reads the optional keys,
 * which fill their fields only when present. LoadMapSourceDef zeroes the record, reads the whole
 * file, parses it and frees the buffer on every path.
 */
#include "mapdata/map_source_def.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/file_util.h"
#include "foundation/text_util.h"

namespace {

// A value of at most 63 bytes; numbers and flags are read from it.
struct Value {
  char text[64];
  bool found;
};

Value Read(const char* text, const char* key) {
  Value v;
  // A negative TagValue result means the key is absent, and then `text` is left unset, so callers
  // read it only when `found` is true.
  v.found = TagValue(text, key, v.text, sizeof v.text) >= 0;
  return v;
}

int32_t Decimal(const char* text) {
  // Leading spaces are skipped, trailing text is ignored and text with no digits gives 0; for
  // example "12abc" gives 12.
  return int32_t(strtol(text, nullptr, 10));
}

bool ReadText(const char* text, const char* key, char* field, size_t size) {
  return TagValue(text, key, field, size) >= 0;
}

}  // namespace

bool ParseMapSourceDef(const char* text, MapSourceDef* def) {
  Value v = Read(text, "mapID");
  if (!v.found) return false;
  def->mapID = Decimal(v.text);

  if (!ReadText(text, "name", def->name, sizeof def->name)) return false;

  v = Read(text, "version");
  if (!v.found) return false;
  def->version = Decimal(v.text);

  v = Read(text, "maxZoom");
  if (!v.found) return false;
  def->maxZoom = Decimal(v.text);
  // Set whenever the key exists, even when its value is 0 or not a number.
  def->maxZoomGiven = 1;

  v = Read(text, "coordType");
  if (!v.found) return false;
  // "china" is checked first, so "china LatLng" gives 1; "2" or any text containing "LatLng" gives
  // 2; anything else gives 0.
  if (strstr(v.text, "china")) {
    def->coordType = 1;
  } else if (Decimal(v.text) == 2 || strstr(v.text, "LatLng")) {
    def->coordType = 2;
  } else {
    def->coordType = 0;
  }

  // Either layer key sets layerGiven; an absent key leaves its field as the caller left it (zero
  // after LoadMapSourceDef).
  if ((v = Read(text, "bigLayer")).found) {
    def->bigLayer = Decimal(v.text);
    def->layerGiven = 1;
  }
  if ((v = Read(text, "smallLayer")).found) {
    def->smallLayer = Decimal(v.text);
    def->layerGiven = 1;
  }
  if ((v = Read(text, "tileFormat")).found) def->tileFormat = strstr(v.text, "PNG") ? 4 : 3;
  // Any value not containing "512" gives 0, for example "256" gives 0.
  if ((v = Read(text, "tileSize")).found) def->tileSize = strstr(v.text, "512") ? 512 : 0;
  if ((v = Read(text, "tileType")).found) def->tileType = strstr(v.text, "Satellite") ? 1 : 0;

  if (ReadText(text, "host", def->host, sizeof def->host)) {
    v = Read(text, "port");
    // Without a port key the port is 80; the value is cut to 16 bits, so 70000 becomes 4464.
    def->port = v.found ? uint16_t(Decimal(v.text)) : 80;
    if ((v = Read(text, "hostrange")).found) {
      int first, last;
      // Only the "first-last" form, such as "1-4", sets both fields; any other text leaves them as
      // they were, and each number is cut to 8 bits.
      if (sscanf(v.text, "%d-%d", &first, &last) == 2) {
        def->hostRangeFirst = uint8_t(first);
        def->hostRangeLast = uint8_t(last);
      }
    }
    // The url is optional, so its result is ignored.
    ReadText(text, "url", def->url, sizeof def->url);
  }
  return true;
}

bool LoadMapSourceDef(const std::string& path, MapSourceDef* def) {
  memset(def, 0, sizeof *def);
  char* data = nullptr;
  // The buffer is released on both the failure path and the success path.
  int64_t size = ReadFile(path.c_str(), &data);  // NUL padding follows the text
  if (size <= 0) {
    KmFree(data);
    return false;
  }
  bool ok = ParseMapSourceDef(data, def);
  KmFree(data);
  return ok;
}
