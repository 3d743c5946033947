// "KMapService tiles import", run as the real executable; the stores it
// builds are read back through the store cache.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstring>

#include "config/settings_store.h"
#include "foundation/alloc.h"
#include "mapdata/tile_store_cache.h"
#include "mapdata_fixture.h"

namespace {

// Holds the child's exit status and everything it wrote to stdout and stderr; the code is -1 when
// the child did not exit normally, for example when it was killed by a signal.
struct Result {
  int code;
  std::string out;
  std::string err;
};

class TilesImportTest : public MapDataTest {
 protected:
  // Runs the real binary as "tiles import <args>" in a forked child. The child's stdout and stderr
  // go to files in the test directory, which are read back once the child has been waited for.
  Result Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"tiles", "import"});
    std::string out_path = Path("stdout.txt"), err_path = Path("stderr.txt");
    pid_t child = fork();
    if (child == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(KMAP_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(KMAP_BINARY, argv.data());
      // Reached only when execv fails. Exit status 127 makes the caller's check for code 0 fail,
      // and _exit skips the exit handlers the child inherited from the test process.
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    auto slurp = [](const std::string& p) {
      std::ifstream in(p);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out_path), slurp(err_path)};
  }

  // Writes settings.json in the test directory and returns its path. An empty argument leaves that
  // setting unwritten. In the bad-arguments test, the call with no arguments means a run without
  // --out has no output directory.
  std::string Settings(const std::string& map_path = "", const std::string& key = "") {
    std::string path = Path("settings.json");
    SettingsStore store(path);
    if (!map_path.empty()) store.WriteString("MapServicePath", map_path.c_str());
    if (!key.empty()) store.WriteString("MapTileKey", key.c_str());
    return path;
  }

  // Reads a tile with the given key; -2 when absent.
  int Read(const std::string& map_path, const std::string& key, int x, int y, int z, int internal_map,
           std::vector<uint8_t>* bytes = nullptr) {
    // A fresh cache per call, so each read opens the stores written by the child process.
    TileStoreCache sdb;
    sdb.Init(map_path, key);
    uint8_t* data = nullptr;
    int length = sdb.GetMapFromDownload(x, y, z, internal_map, true, &data);
    // A negative length (absent tile) leaves the vector empty instead of building a negative
    // range.
    if (bytes) bytes->assign(data, data + (length > 0 ? length : 0));
    KmFree(data);
    return length;
  }

  // Stores the generated tile bytes as a plain file at the given path under the test directory,
  // forming the folder source layout.
  void WriteTile(const std::string& relative, int x, int y, int z, size_t length) {
    auto bytes = TileBytes(x, y, z, length);
    WriteText(relative, std::string(bytes.begin(), bytes.end()));
  }
};

// MBTiles rows count from the bottom, so each row is flipped to y = 2^z - 1 - row. For example,
// z=3, row 2 gives 7-2=5; z=9, row 100 gives 511-100=411; z=12, row 4095 gives 0.
TEST_F(TilesImportTest, MbtilesRowsAreFlipped) {
  std::string mbtiles = Path("source.mbtiles");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(mbtiles.c_str(), &db), SQLITE_OK);
  sqlite3_exec(
      db,
      "create table metadata (name text, value text);"
      "create table tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob)",
      nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "insert into tiles values (?,?,?,?)", -1, &insert, nullptr);
  struct Tile {
    int z, x, tms_row, y;
    size_t length;
  };
  // Each entry is zoom, column, MBTiles row, expected y and body size. A y of -1 marks the tile
  // the importer must skip.
  std::vector<Tile> tiles = {{1, 0, 0, 1, 700}, {3, 5, 2, 5, 9000}, {9, 300, 100, 411, 20000}};
  for (int i = 0; i < 1200; ++i) tiles.push_back({12, i, 4095, 0, 64});  // 1200 tiles over five blocks
  // Zoom 2 has columns 0 to 3, so column 4 falls outside the grid.
  tiles.push_back({2, 4, 0, -1, 10});                                    // column 4 does not exist at zoom 2
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  for (const Tile& t : tiles) {
    auto bytes = TileBytes(t.x, t.y, t.z, t.length);
    sqlite3_bind_int(insert, 1, t.z);
    sqlite3_bind_int(insert, 2, t.x);
    sqlite3_bind_int(insert, 3, t.tms_row);
    sqlite3_bind_blob(insert, 4, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  sqlite3_close(db);

  std::string out = Path("maps");
  Result r = Run({mbtiles, "--map", "101", "--out", out, "--page-size", "1024", "--settings", Settings()});
  ASSERT_EQ(r.code, 0) << r.err;
  // 1203 is the three single tiles plus the 1200 zoom-12 tiles. The out-of-grid tile is not
  // counted.
  EXPECT_EQ(r.out, "imported 1203 tiles into 7 store files under " + out + "/101\n");
  // Progress is reported on stderr once 1000 tiles have been imported.
  EXPECT_NE(r.err.find("tiles import: 1000 tiles\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 tiles outside their zoom's grid were skipped"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(out + "/101/101_01_8.sdb"));
  EXPECT_TRUE(fs::exists(out + "/101/101_09_0001_0001.sdb"));
  EXPECT_TRUE(fs::exists(out + "/101/101_12_0004_0000.sdb"));

  for (const Tile& t : tiles) {
    // Only zoom-12 columns that are multiples of 97 are read back (0, 97, ..., 1164, which is 13
    // tiles), which keeps the check short while covering every block.
    if (t.y < 0 || (t.z == 12 && t.x % 97 != 0)) continue;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(Read(out, kDefaultTileStoreKey, t.x, t.y, t.z, 1, &bytes), int(t.length)) << t.z << "/" << t.x;
    EXPECT_TRUE(bytes == TileBytes(t.x, t.y, t.z, t.length)) << t.z << "/" << t.x;
  }
  // The zoom-1 tile was stored at row 0, so it must be found at y=1. Reading y=0 shows the row was
  // flipped rather than copied.
  EXPECT_EQ(Read(out, kDefaultTileStoreKey, 0, 0, 1, 1), -2);  // the unflipped row holds nothing
}

// The folder source is laid out as z/x/y with .png or .jpg files. Non-numeric rows, other
// extensions and stray files are skipped. No --out is given, so the output directory and the key
// come from the settings file.
TEST_F(TilesImportTest, FolderSourceWithOutputAndKeyFromSettings) {
  WriteTile("src/2/1/3.png", 1, 3, 2, 1500);
  WriteTile("src/2/1/0.jpg", 1, 0, 2, 2500);
  WriteTile("src/10/300/513.png", 300, 513, 10, 30000);
  WriteText("src/2/1/a.png", "not a row number");
  WriteText("src/2/1/4.txt", "not a tile");
  WriteText("src/README", "ignored");
  std::string out = Path("maps");
  Result r = Run({Path("src"), "--map", "205", "--settings", Settings(out, "site key")});
  ASSERT_EQ(r.code, 0) << r.err;
  // Three tiles, at zooms 2 and 10, give two store files.
  EXPECT_EQ(r.out, "imported 3 tiles into 2 store files under " + out + "/205\n");
  const struct {
    int x, y, z;
    size_t length;
  } cases[] = {{1, 3, 2, 1500}, {1, 0, 2, 2500}, {300, 513, 10, 30000}};
  for (auto c : cases) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(Read(out, "site key", c.x, c.y, c.z, 205, &bytes), int(c.length));
    EXPECT_TRUE(bytes == TileBytes(c.x, c.y, c.z, c.length));
  }
  EXPECT_EQ(Read(out, kDefaultTileStoreKey, 1, 3, 2, 205),
            -2);  // enciphered with the site key, not the built-in one
}

// Each failing run must exit nonzero and print exactly one stderr line beginning "KMapService
// tiles: " that contains the case's message.
TEST_F(TilesImportTest, BadSourcesAndArgumentsGiveOneErrorLine) {
  // An .mbtiles name on a file that is not an SQLite database.
  WriteText("text.mbtiles", "this is not a database at all, not even close to one........................");
  {
    // A valid database that lacks the tiles table.
    sqlite3* db = nullptr;
    sqlite3_open(Path("other.db").c_str(), &db);
    sqlite3_exec(db, "create table t (a)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  fs::create_directories(dir_ / "empty");
  std::string settings = Settings();
  std::string out = Path("maps");
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{Path("missing"), "--map", "100", "--out", out}, "cannot read source"},
      {{Path("text.mbtiles"), "--map", "100", "--out", out}, "is neither a tile folder nor an MBTiles file"},
      {{Path("other.db"), "--map", "100", "--out", out}, "no such table: tiles"},
      {{Path("empty"), "--map", "100", "--out", out}, "no tiles found in"},
      {{Path("empty"), "--out", out}, "--map N is required"},
      {{Path("empty"), "--map", "100"}, "no output directory"},
      {{Path("empty"), "--map", "100", "--out", out, "--page-size", "512"}, "--page-size takes"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--settings", settings});
    Result r = Run(args);
    EXPECT_NE(r.code, 0) << c.message;
    EXPECT_EQ(r.err.rfind("KMapService tiles: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // No failing case may leave a partial store directory for map 100.
  EXPECT_FALSE(fs::exists(out + "/100"));
}

}  // namespace
