// Tile ids, store naming, the page transform and the store cache, over real
// stores written by the store builder's writer.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <tuple>

#include "foundation/alloc.h"
#include "mapdata/page_transform.h"
#include "mapdata/page_transform_vfs.h"
#include "mapdata/tile_naming.h"
#include "mapdata/tile_store_cache.h"
#include "mapdata/tile_store_writer.h"
#include "mapdata_fixture.h"

namespace {

TEST(TileId, Layout) {
  const int64_t k24 = int64_t(1) << 24;
  const struct {
    int32_t x, y, z, internal_map;
    int64_t id;
  } cases[] = {
      {int32_t(k24 + 5), 3, 25, 0, (int64_t(1) << 57) + (int64_t(25) << 48) + (int64_t(5) << 24) + 3},
      {int32_t(k24 + 5), 3, 25, 7,
       (int64_t(1) << 57) + (int64_t(25) << 48) + (int64_t(5) << 24) + 3},  // no map
      {300, 513, 9, 1, (int64_t(1) << 53) + (int64_t(9) << 48) + (int64_t(300) << 24) + 513},
      {5, 6, 24, 19, (int64_t(19) << 53) + (int64_t(24) << 48) + (int64_t(5) << 24) + 6},
      {int32_t(k24 + 1), int32_t(k24 + 2), 24, 0,
       (int64_t(24) << 48) + (int64_t(1) << 24) + 2},  // low 24 bits
      {3 * int32_t(k24), 2 * int32_t(k24), 26, 0,
       (int64_t(3) << 57) | (int64_t(2) << 53) | (int64_t(26) << 48)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MakeTileId(c.x, c.y, c.z, c.internal_map), c.id) << c.x << "," << c.y << "," << c.z;
}

TEST(TileNaming, ZoomUpToEightSharesOneFileAndBlocksAbove) {
  for (int32_t x : {0, 1, 127, 255})
    for (int32_t y : {0, 200, 255}) EXPECT_EQ(TileStorePath("/m", x, y, 8, 0), "/m/100/100_01_8.sdb");
  EXPECT_EQ(TileStorePath("/m", 0, 0, 1, 0), "/m/100/100_01_8.sdb");
  EXPECT_EQ(TileStorePath("/m", 300, 513, 9, 1), "/m/101/101_09_0001_0002.sdb");
  EXPECT_EQ(TileStorePath("/m", 70000, 5, 17, 205), "/m/205/205_17_0273_0000.sdb");
  EXPECT_EQ(TileStorePath("d:\\maps\\", 1, 1, 3, 50), "d:/maps//050/050_01_8.sdb");
  EXPECT_EQ(TileStoreDirectory("/m", 19), "/m/010");  // internal 19 is map 10
}

class TileStoreTest : public MapDataTest {
 protected:
  // Writes tiles into the stores of `map_number` below dir_ with the given
  // page size and the default key.
  void Build(int32_t map_number, uint32_t page_size,
             const std::vector<std::tuple<int, int, int, size_t>>& tiles,
             const std::string& key_text = kDefaultTileStoreKey) {
    TileStoreWriter writer(dir_.string(), map_number, MakeTileStoreKey(key_text), page_size);
    std::string error;
    for (auto [x, y, z, length] : tiles) {
      auto bytes = TileBytes(x, y, z, length);
      ASSERT_TRUE(writer.Put(x, y, z, bytes.data(), bytes.size(), 1700000000, &error)) << error;
    }
    ASSERT_TRUE(writer.Finish(&error)) << error;
  }

  // Reads one tile with data; returns the length and the bytes.
  int Read(TileStoreCache& sdb, int x, int y, int z, int internal_map,
           std::vector<uint8_t>* bytes = nullptr) {
    uint8_t* data = nullptr;
    int length = sdb.GetMapFromDownload(x, y, z, internal_map, true, &data);
    if (bytes) bytes->assign(data, data + (length > 0 ? length : 0));
    KmFree(data);
    return length;
  }
};

class PageSizeTest : public TileStoreTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PageSizeTest, BuiltStoresReadBackByteForByte) {
  const uint32_t page_size = GetParam();
  // Small tiles, tiles that spill into overflow pages, one of several pages
  // of 64 KiB, and an empty one; zoom 8 and a zoom 9 block.
  std::vector<std::tuple<int, int, int, size_t>> tiles = {
      {0, 0, 1, 100},       {1, 1, 1, 2000},       {255, 255, 8, 8000}, {17, 200, 8, 30000},
      {300, 513, 9, 12345}, {301, 513, 9, 200000}, {302, 514, 9, 0},
  };
  for (int i = 0; i < 200; ++i) tiles.emplace_back(i, 3, 8, size_t(500 + 97 * i));
  Build(101, page_size, tiles);

  // The files are transformed: no plain header anywhere in page 1.
  std::string store = Path("101/101_01_8.sdb");
  std::ifstream in(store, std::ios::binary);
  char header[16];
  in.read(header, 16);
  EXPECT_NE(std::string(header, 15), "SQLite format 3");
  ASSERT_TRUE(fs::exists(Path("101/101_09_0001_0002.sdb")));

  TileStoreCache sdb;
  sdb.Init(dir_.string(), kDefaultTileStoreKey);
  for (auto [x, y, z, length] : tiles) {
    std::vector<uint8_t> bytes;
    ASSERT_EQ(Read(sdb, x, y, z, 1, &bytes), int(length)) << x << "," << y << "," << z;
    EXPECT_TRUE(bytes == TileBytes(x, y, z, length)) << x << "," << y << "," << z;
    uint8_t* none = nullptr;
    EXPECT_EQ(sdb.GetMapFromDownload(x, y, z, 1, false, &none), int(length));  // datalen
    EXPECT_EQ(none, nullptr);
  }
  EXPECT_EQ(Read(sdb, 2, 2, 1, 1), -2);   // not in the store
  EXPECT_EQ(Read(sdb, 0, 0, 12, 1), -2);  // no such store file
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(sdb.open_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, PageSizeTest, ::testing::Values(1024u, 4096u, 65536u));

// The store builder transforms many page heads at once in lanes; every head
// must come out as the scalar cipher makes it, also for a cut last page and
// pages no longer than the transformed head.
TEST(PageTransformPages, MatchTheScalarCipherHeadByHead) {
  const PageTransform transform(MakeTileStoreKey(kDefaultTileStoreKey));
  const PacketCipher scalar(MakeTileStoreKey(kDefaultTileStoreKey).bytes);
  const struct {
    uint32_t page_size;
    size_t bytes;
  } cases[] = {
      {512, 512 * 40},    {1024, 1024 * 17},       {1024, 1024 * 3 + 5}, {4096, 4096 * 33},
      {4096, 4096 + 700}, {4096, 4096 * 2 + 1030}, {65536, 65536 * 2},   {4096, 100},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> plain(c.bytes);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 131 + i / 7);
    std::vector<uint8_t> expected = plain;
    const size_t head = PageTransform::HeadLength(c.page_size);
    for (size_t page = 0; page < c.bytes; page += c.page_size)
      scalar.Encipher(expected.data() + page, std::min(head, c.bytes - page));
    std::vector<uint8_t> pages = plain;
    transform.EncipherPages(pages.data(), pages.size(), c.page_size);
    EXPECT_TRUE(pages == expected) << c.page_size << " " << c.bytes;
    transform.DecipherPages(pages.data(), pages.size(), c.page_size);
    EXPECT_TRUE(pages == plain) << c.page_size << " " << c.bytes;
  }
}

// The page cache of each store comes from the setting, and reads answer the
// same bytes whether the pages come from a tiny cache (read and deciphered
// again on every query) or a large one.
TEST_F(TileStoreTest, PageCacheSettingReachesEachStoreAndReadsStayIdentical) {
  std::vector<std::tuple<int, int, int, size_t>> tiles;
  for (int i = 0; i < 120; ++i) tiles.emplace_back(i, 5, 8, size_t(3000 + 211 * i));
  Build(101, 4096, tiles);
  for (int kb : {64, 0, 65536}) {
    TileStoreCache sdb;
    sdb.Init(dir_.string(), kDefaultTileStoreKey);
    sdb.SetPageCacheKB(kb);
    for (int round = 0; round < 2; ++round)
      for (auto [x, y, z, length] : tiles) {
        std::vector<uint8_t> bytes;
        ASSERT_EQ(Read(sdb, x, y, z, 1, &bytes), int(length)) << kb;
        EXPECT_TRUE(bytes == TileBytes(x, y, z, length)) << kb << " " << x;
      }
    TileStoreCache::Store* store = sdb.GetDownloadOdb(Path("101/101_01_8.sdb"));
    ASSERT_NE(store, nullptr);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(store->db, "pragma cache_size", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), -(kb > 0 ? kb : TileStoreCache::kDefaultPageCacheKB));
    sqlite3_finalize(stmt);
    // The shared lock is kept, so queries do not revalidate the store.
    ASSERT_EQ(sqlite3_prepare_v2(store->db, "pragma locking_mode", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "exclusive");
    sqlite3_finalize(stmt);
  }
}

TEST_F(TileStoreTest, AliasesPickDirectoryAndIdAlike) {
  Build(101, 4096, {{3, 4, 5, 50}});  // map 101 = internal 1
  Build(205, 4096, {{3, 4, 5, 60}});  // not aliased: 205 both ways
  TileStoreCache sdb;
  sdb.Init(dir_.string(), kDefaultTileStoreKey);
  EXPECT_EQ(Read(sdb, 3, 4, 5, 1), 50);
  EXPECT_EQ(Read(sdb, 3, 4, 5, 205), 60);
  EXPECT_EQ(Read(sdb, 3, 4, 5, 101), -2);  // 101 as an internal number is another map
}

TEST_F(TileStoreTest, ImportsExtendExistingStores) {
  Build(100, 1024, {{1, 1, 2, 10}, {2, 2, 2, 20}});
  Build(100, 1024, {{2, 2, 2, 25}, {3, 3, 2, 30}});  // replaces one tile, adds one
  TileStoreCache sdb;
  sdb.Init(dir_.string(), kDefaultTileStoreKey);
  EXPECT_EQ(Read(sdb, 1, 1, 2, 0), 10);
  EXPECT_EQ(Read(sdb, 2, 2, 2, 0), 25);
  EXPECT_EQ(Read(sdb, 3, 3, 2, 0), 30);
}

TEST_F(TileStoreTest, ReadingNeverWritesTheStore) {
  Build(100, 4096, {{1, 1, 2, 5000}});
  std::string store = Path("100/100_01_8.sdb");
  std::ifstream before_in(store, std::ios::binary);
  std::string before((std::istreambuf_iterator<char>(before_in)), std::istreambuf_iterator<char>());
  {
    TileStoreCache sdb;
    sdb.Init(dir_.string(), kDefaultTileStoreKey);
    EXPECT_EQ(Read(sdb, 1, 1, 2, 0), 5000);
  }
  // A writing statement on a transformed connection is refused.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE,
                            PageTransformVfsName(MakeTileStoreKey(kDefaultTileStoreKey))),
            SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "delete from map", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  std::ifstream after_in(store, std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(after_in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(before == after);
  EXPECT_FALSE(fs::exists(store + "-journal"));
}

TEST_F(TileStoreTest, SlicesOfPageHeadsReadThroughTheLayer) {
  // SQLite reads 100 header bytes and 16 at offset 24; ask the layer for such
  // slices and others directly and compare with the plain file.
  Build(100, 4096, {{1, 1, 2, 9000}, {2, 1, 2, 100}});
  std::string store = Path("100/100_01_8.sdb");
  std::string plain = Path("plain.db");
  fs::copy_file(store, plain);
  std::string error;
  ASSERT_TRUE(DecipherStoreFile(plain, PageTransform(MakeTileStoreKey(kDefaultTileStoreKey)), &error))
      << error;
  std::ifstream pin(plain, std::ios::binary);
  std::string expect((std::istreambuf_iterator<char>(pin)), std::istreambuf_iterator<char>());

  sqlite3_vfs* vfs = sqlite3_vfs_find(PageTransformVfsName(MakeTileStoreKey(kDefaultTileStoreKey)));
  ASSERT_NE(vfs, nullptr);
  std::vector<char> file_space(size_t(vfs->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(file_space.data());
  int out_flags = 0;
  ASSERT_EQ(vfs->xOpen(vfs, store.c_str(), file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &out_flags),
            SQLITE_OK);
  const struct {
    int64_t offset;
    int amount;
  } reads[] = {{0, 100},   {24, 16},    {0, 4096},    {4096, 4096},
               {4100, 30}, {1000, 100}, {4000, 5000}, {5000, 200}};
  for (auto r : reads) {
    std::vector<char> got(size_t(r.amount));
    ASSERT_EQ(file->pMethods->xRead(file, got.data(), r.amount, r.offset), SQLITE_OK) << r.offset;
    EXPECT_EQ(std::string(got.data(), got.size()), expect.substr(size_t(r.offset), size_t(r.amount)))
        << r.offset;
  }
  // Past the end: the part the file holds, then zeros.
  int64_t size = int64_t(expect.size());
  std::vector<char> tail(300, 'x');
  EXPECT_EQ(file->pMethods->xRead(file, tail.data(), 300, size - 100), SQLITE_IOERR_SHORT_READ);
  EXPECT_EQ(std::string(tail.data(), 100), expect.substr(size_t(size - 100)));
  EXPECT_EQ(std::string(tail.data() + 100, 200), std::string(200, '\0'));
  EXPECT_EQ(file->pMethods->iVersion, 2);  // no memory-mapped access
  EXPECT_EQ(file->pMethods->xWrite(file, "x", 1, 0), SQLITE_READONLY);
  file->pMethods->xClose(file);
}

TEST_F(TileStoreTest, EmptyBlobGivesLengthZero) {
  Build(100, 1024, {{1, 2, 3, 0}});
  TileStoreCache sdb;
  sdb.Init(dir_.string(), kDefaultTileStoreKey);
  uint8_t* data = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(sdb.GetMapFromDownload(1, 2, 3, 0, true, &data), 0);
  EXPECT_EQ(data, nullptr);
}

TEST_F(TileStoreTest, StoresThatAreNotTransformedStoresLogOneLine) {
  Build(100, 1024, {{1, 1, 2, 10}}, "another key");
  WriteText("101/101_01_8.sdb", std::string(5000, 'g'));  // garbage
  WriteText("102/102_01_8.sdb", "");                      // empty: absent, no line
  {                                                       // a plain, untransformed SQLite database
    sqlite3* db = nullptr;
    fs::create_directories(dir_ / "103");
    sqlite3_open(Path("103/103_01_8.sdb").c_str(), &db);
    sqlite3_exec(db, "create table map (id integer primary key, ver, lasttm, datalen, data)", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
  }
  WriteText("104/104_01_8.sdb", "tiny");  // shorter than a header
  TileStoreCache sdb;
  sdb.Init(dir_.string(), kDefaultTileStoreKey);
  const struct {
    int internal_map;
    const char* store;
    bool logged;
  } cases[] = {
      {0, "100/100_01_8.sdb", true},  // wrong key
      {1, "101/101_01_8.sdb", true}, {4, "102/102_01_8.sdb", false},
      {7, "103/103_01_8.sdb", true}, {8, "104/104_01_8.sdb", true},
  };
  for (const auto& c : cases) {
    fs::remove(log_);
    EXPECT_EQ(Read(sdb, 1, 1, 2, c.internal_map), -2) << c.store;
    std::string path = dir_.string() + "/" + c.store;
    if (c.logged) {
      EXPECT_EQ(LogLines(), std::vector<std::string>{"KMapSdb::GetDownloadOdb: open db [" + path +
                                                     "] failed,file is not a database"});
      EXPECT_EQ(sdb.last_failed_path(), path);
    } else {
      EXPECT_TRUE(LogLines().empty()) << c.store;
    }
  }
  EXPECT_EQ(sdb.open_count(), 0u);
}

TEST_F(TileStoreTest, QueryErrorLogsOneLineAndGivesMinusOne) {
  // A transformed store whose table lacks the data column.
  fs::create_directories(dir_ / "100");
  std::string store = Path("100/100_01_8.sdb");
  sqlite3* db = nullptr;
  sqlite3_open(store.c_str(), &db);
  sqlite3_exec(db, "pragma page_size=1024; create table map (id integer primary key, ver, lasttm, datalen)",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::string error;
  ASSERT_TRUE(EncipherStoreFile(store, PageTransform(MakeTileStoreKey(kDefaultTileStoreKey)), &error))
      << error;
  TileStoreCache sdb;
  sdb.Init(dir_.string(), kDefaultTileStoreKey);
  uint8_t* data = nullptr;
  EXPECT_EQ(sdb.GetMapFromDownload(1, 1, 2, 0, true, &data), -1);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"KMapSdb::GetMapFromDownload: [" + store +
                                                 "] err,no such column: data"});
  EXPECT_EQ(sdb.last_failed_path(), store);
  EXPECT_EQ(sdb.GetMapFromDownload(1, 1, 2, 0, false, &data), -2);  // without data the query works: no row
}

TEST_F(TileStoreTest, SeventeenStoresEvictTheLeastRecentlyUsed) {
  // Zoom 9 blocks 0..16 along X: seventeen store files of map 100.
  std::vector<std::tuple<int, int, int, size_t>> tiles;
  for (int block = 0; block < 17; ++block) tiles.emplace_back(block * 256, 0, 9, size_t(10 + block));
  Build(100, 1024, tiles);
  TileStoreCache sdb;
  sdb.Init(dir_.string(), kDefaultTileStoreKey);
  for (int block = 0; block < 16; ++block) ASSERT_EQ(Read(sdb, block * 256, 0, 9, 0), 10 + block);
  EXPECT_EQ(sdb.open_count(), 16u);
  EXPECT_EQ(Read(sdb, 0, 0, 9, 0), 10);  // cached: not opened again, and now the most recent
  EXPECT_EQ(sdb.open_count(), 16u);
  EXPECT_EQ(Read(sdb, 16 * 256, 0, 9, 0), 26);  // the seventeenth evicts block 1, the least recent
  EXPECT_EQ(sdb.open_count(), 17u);
  EXPECT_EQ(Read(sdb, 0, 0, 9, 0), 10);
  EXPECT_EQ(sdb.open_count(), 17u);  // block 0 stayed
  EXPECT_EQ(Read(sdb, 256, 0, 9, 0), 11);
  EXPECT_EQ(sdb.open_count(), 18u);  // block 1 had to be opened again
}

TEST_F(TileStoreTest, KeyTextSelectsTheTransform) {
  Build(100, 4096, {{1, 1, 2, 700}}, "site key");
  TileStoreCache sdb;
  sdb.Init(dir_.string(), "site key");
  EXPECT_EQ(Read(sdb, 1, 1, 2, 0), 700);
  sdb.Init(dir_.string(), kDefaultTileStoreKey);
  EXPECT_EQ(Read(sdb, 1, 1, 2, 0), -2);
}

}  // namespace
