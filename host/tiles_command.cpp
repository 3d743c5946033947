/*
 * Implements the tiles import action. Import checks the arguments, takes the output directory from
 * --out or the MapServicePath setting, and picks ReadFolder or ReadMbtiles by whether SOURCE is a
 * directory. Each reader walks its tiles in its own order and hands every tile inside its zoom's
 * grid to one TileSink lambda, which writes it to a TileStoreWriter and counts it. A writer
 * failure makes the sink return false, which stops the reader and leaves the message in a captured
 * string. Only after the reader returns are its errors, the writer's error, an empty import and
 * Finish checked, in that order.
 */
#include "host/tiles_command.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/setting_values.h"
#include "config/settings_store.h"
#include "host/cli_args.h"
#include "mapdata/tile_naming.h"
#include "mapdata/tile_store_key.h"
#include "mapdata/tile_store_writer.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "usage: KMapService tiles import SOURCE --map N [--out DIR] [--page-size BYTES] [--settings FILE]\n"
    "Builds the tile stores of map number N from SOURCE, an MBTiles file (its TMS rows are\n"
    "flipped to the clients' rows) or a folder of Z/X/Y.png|jpg tiles. DIR defaults to the\n"
    "MapServicePath setting; the stores go to DIR/NNN. New stores get pages of BYTES\n"
    "(1024 to 65536, default 4096). Existing stores are extended.\n";

constexpr uint32_t kDefaultPageSize = 4096;
constexpr int kMaxZoom = 30;
constexpr long long kProgressEvery = 1000;

int Fail(const std::string& message) {
  fprintf(stderr, "KMapService tiles: %s\n", message.c_str());
  return 1;
}

// Accepts only a whole decimal string inside [low, high]. For example "12x", an empty string, or
// "70000" for --page-size return false and leave *out untouched.
bool ParseNumber(const std::string& text, long long low, long long high, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

// Feeds the tiles of a source to a sink; the sink returns false to stop.
using TileSink =
    std::function<bool(int32_t x, int32_t y, int32_t z, const void* data, size_t length, uint32_t lasttm)>;

struct SourceResult {
  bool ok = true;
  std::string error;
  long long skipped = 0;  // tiles whose column, row or zoom cannot exist
};

// Column and row must lie in the 2^z by 2^z grid: at z 3 both run from 0 to 7. The zoom is capped
// at kMaxZoom so the shift stays within long long.
bool InRange(long long x, long long y, long long z) {
  if (z < 0 || z > kMaxZoom) return false;
  long long side = 1LL << z;
  return x >= 0 && x < side && y >= 0 && y < side;
}

SourceResult ReadMbtiles(const std::string& source, const TileSink& sink) {
  SourceResult result;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_open_v2(source.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db, "select zoom_level, tile_column, tile_row, tile_data from tiles", -1, &stmt,
                            nullptr);
  if (rc != SQLITE_OK) {
    result = {false, source + " is neither a tile folder nor an MBTiles file (" + sqlite3_errmsg(db) + ")"};
    sqlite3_close(db);
    return result;
  }
  uint32_t now = uint32_t(time(nullptr));
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    long long z = sqlite3_column_int64(stmt, 0), x = sqlite3_column_int64(stmt, 1);
    long long tms_row = sqlite3_column_int64(stmt, 2);
    // Example: at z 2, TMS row 0 (the southmost row) becomes row 3. A zoom out of range gives -1,
    // so InRange skips the tile.
    long long y = z >= 0 && z <= kMaxZoom ? (1LL << z) - 1 - tms_row : -1;  // TMS counts rows from the south
    if (!InRange(x, y, z)) {
      ++result.skipped;
      continue;
    }
    const void* data = sqlite3_column_blob(stmt, 3);
    // Every MBTiles tile gets the import time as its time, because the query reads no time column.
    if (!sink(int32_t(x), int32_t(y), int32_t(z), data, size_t(sqlite3_column_bytes(stmt, 3)), now)) break;
  }
  // Ending on a row means the sink stopped the loop. Any result other than a row or done is a
  // database error.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) result = {false, source + ": " + sqlite3_errmsg(db)};
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

// A file or directory name that is a plain decimal number.
bool NumberName(const std::string& name, long long* value) {
  // At most ten digits are allowed, so stoll cannot overflow.
  if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::stoll(name);
  return true;
}

std::vector<fs::directory_entry> Sorted(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e);
  // Entries sort by their path text, so "10" comes before "2". A directory that cannot be opened
  // gives an empty list.
  std::sort(entries.begin(), entries.end());
  return entries;
}

SourceResult ReadFolder(const std::string& source, const TileSink& sink) {
  SourceResult result;
  for (const auto& zdir : Sorted(source)) {
    long long z, x, y;
    if (!zdir.is_directory() || !NumberName(zdir.path().filename().string(), &z)) continue;
    for (const auto& xdir : Sorted(zdir.path())) {
      if (!xdir.is_directory() || !NumberName(xdir.path().filename().string(), &x)) continue;
      for (const auto& file : Sorted(xdir.path())) {
        std::string ext = file.path().extension().string();
        if (!file.is_regular_file() || (ext != ".png" && ext != ".jpg" && ext != ".jpeg")) continue;
        if (!NumberName(file.path().stem().string(), &y)) continue;
        if (!InRange(x, y, z)) {
          ++result.skipped;
          continue;
        }
        std::ifstream in(file.path(), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A failed stream that never reached end of file, such as one that could not be opened,
        // aborts the whole import.
        if (!in.good() && !in.eof()) return {false, file.path().string() + ": cannot read"};
        struct stat st;
        // The file's modification time becomes the tile's time, or the current time when stat
        // fails.
        uint32_t mtime =
            stat(file.path().c_str(), &st) == 0 ? uint32_t(st.st_mtime) : uint32_t(time(nullptr));
        // A refusal by the sink ends the walk with an ok result; Import then finds the writer's
        // message in its error string.
        if (!sink(int32_t(x), int32_t(y), int32_t(z), bytes.data(), bytes.size(), mtime)) return result;
      }
    }
  }
  return result;
}

int Import(const CliArgs& args) {
  if (args.words.size() != 2) return Fail("import takes one SOURCE; see --help");
  const std::string& source = args.words[1];
  long long map_number = 0, page_size = kDefaultPageSize;
  if (!args.Has("--map")) return Fail("--map N is required");
  if (!ParseNumber(args.options.at("--map"), 0, 999, &map_number))
    return Fail("--map takes a map number of 0 to 999");
  // The 0 to 65536 range check only guards the cast; TileStoreWriter::ValidPageSize decides which
  // sizes pass.
  if (args.Has("--page-size") && (!ParseNumber(args.options.at("--page-size"), 0, 65536, &page_size) ||
                                  !TileStoreWriter::ValidPageSize(uint32_t(page_size))))
    return Fail("--page-size takes a power of two from 1024 to 65536");

  SettingsStore store(args.SettingsPath());
  std::string out = args.Has("--out") ? args.options.at("--out") : ReadText(store, "MapServicePath");
  if (out.empty()) return Fail("no output directory: give --out DIR or set MapServicePath");
  out = NormalizeMapPath(out);

  struct stat st;
  if (stat(source.c_str(), &st) != 0) return Fail("cannot read source " + source + ": " + strerror(errno));
  bool folder = S_ISDIR(st.st_mode);

  // The writer's key is built by MakeTileStoreKey from the key text read through the same settings
  // store.
  TileStoreWriter writer(out, int32_t(map_number), MakeTileStoreKey(TileStoreKeyText(store)),
                         uint32_t(page_size));
  std::string error;
  long long count = 0;
  TileSink sink = [&](int32_t x, int32_t y, int32_t z, const void* data, size_t length, uint32_t lasttm) {
    if (!writer.Put(x, y, z, data, length, lasttm, &error)) return false;
    if (++count % kProgressEvery == 0) fprintf(stderr, "tiles import: %lld tiles\n", count);
    return true;
  };
  SourceResult read = folder ? ReadFolder(source, sink) : ReadMbtiles(source, sink);
  // Reader errors are reported before the writer's. Finish runs only after a read that stored at
  // least one tile without error.
  if (!read.ok) return Fail(read.error);
  if (!error.empty()) return Fail(error);
  if (count == 0) return Fail("no tiles found in " + source);
  if (!writer.Finish(&error)) return Fail(error);
  if (read.skipped)
    fprintf(stderr, "tiles import: %lld tiles outside their zoom's grid were skipped\n", read.skipped);
  // The summary goes to standard output, while progress and warnings go to standard error.
  printf("imported %lld tiles into %d store files under %s\n", count, writer.stores_finished(),
         TileStoreDirectory(out, writer.internal_map()).c_str());
  return 0;
}

}  // namespace

// --help takes precedence over parse errors. Import is the only action.
int TilesCommand(int argc, char** argv) {
  CliArgs args = ParseCliArgs(argc, argv, {"--map", "--out", "--page-size"}, {});
  if (args.help) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (!args.error.empty()) return Fail(args.error);
  if (args.words.empty()) return Fail("missing action (import); see --help");
  if (args.words[0] != "import") return Fail("unknown action \"" + args.words[0] + "\"; see --help");
  return Import(args);
}
