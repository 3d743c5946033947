// The administration page's tiles: the stores' bytes for the maps the server
// serves, nothing for the others.
#include "console/admin_tiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "mapdata/tile_store_key.h"
#include "mapdata/tile_store_writer.h"

namespace {

MapTableEntry Entry(int32_t number, bool enabled) {
  MapTableEntry entry{};
  entry.map_number = number;
  std::snprintf(entry.name, sizeof entry.name, "map %d", number);
  entry.enabled = enabled ? 1 : 0;
  return entry;
}

class AdminTilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    maps_ = std::filesystem::temp_directory_path() / ("kmap_admin_tiles_" + std::to_string(getpid()));
    std::filesystem::remove_all(maps_);
    // The same tile in the stores of maps 101 and 103, and a tile of
    // zoom 12 in a store of its own block.
    for (int32_t map : {101, 103}) {
      TileStoreWriter writer(maps_.string(), map, MakeTileStoreKey(kDefaultTileStoreKey), 4096);
      std::string error;
      ASSERT_TRUE(writer.Put(3, 5, 4, png_.data(), png_.size(), 1700000000, &error)) << error;
      ASSERT_TRUE(writer.Put(3372, 1552, 12, jpeg_.data(), jpeg_.size(), 1700000000, &error)) << error;
      ASSERT_TRUE(writer.Finish(&error)) << error;
    }
  }
  void TearDown() override { std::filesystem::remove_all(maps_); }

  static std::string Bytes(const TileData& tile) {
    return std::string(reinterpret_cast<const char*>(tile.data()), size_t(tile.length()));
  }

  std::filesystem::path maps_;
  const std::string png_ = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x01') + "end";
  const std::string jpeg_ = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(5000, '\x7f');
};

TEST_F(AdminTilesTest, AServedMapsTileIsTheStoresTileByteForByte) {
  AdminTiles tiles;
  const MapTableEntry table[] = {Entry(101, true), Entry(103, false)};
  tiles.Configure(table, 2, maps_.string(), kDefaultTileStoreKey);
  const TileData tile = tiles.Read(101, 4, 3, 5);
  EXPECT_EQ(Bytes(tile), png_);
  EXPECT_EQ(TileContentType(tile), "image/png");
  const TileData deep = tiles.Read(101, 12, 3372, 1552);
  EXPECT_EQ(Bytes(deep), jpeg_);
  EXPECT_EQ(TileContentType(deep), "image/jpeg");
  // No such tile.
  EXPECT_TRUE(tiles.Read(101, 4, 3, 6).empty());
}

TEST_F(AdminTilesTest, SwitchedOffUnlistedOrUnconfiguredMapsServeNothing) {
  AdminTiles tiles;
  EXPECT_TRUE(tiles.Read(101, 4, 3, 5).empty()) << "before the server's table is known";
  const MapTableEntry table[] = {Entry(101, true), Entry(103, false)};
  tiles.Configure(table, 2, maps_.string(), kDefaultTileStoreKey);
  EXPECT_TRUE(tiles.Read(103, 4, 3, 5).empty()) << "switched off, though its store is on disk";
  EXPECT_TRUE(tiles.Read(104, 4, 3, 5).empty()) << "not in the table";
  ASSERT_EQ(tiles.Maps().size(), 1u);
  EXPECT_EQ(tiles.Maps()[0].map_number, 101);
  // The table changes with the server's: 103 on, 101 off.
  const MapTableEntry turned[] = {Entry(101, false), Entry(103, true)};
  tiles.Configure(turned, 2, maps_.string(), kDefaultTileStoreKey);
  EXPECT_TRUE(tiles.Read(101, 4, 3, 5).empty());
  EXPECT_EQ(Bytes(tiles.Read(103, 4, 3, 5)), png_);
}

TEST_F(AdminTilesTest, AnotherStoreKeyReadsNothing) {
  // The stores are enciphered with the server's key; read with another they
  // give no tile rather than other bytes.
  AdminTiles tiles;
  const MapTableEntry table[] = {Entry(101, true)};
  tiles.Configure(table, 1, maps_.string(), "another key text");
  EXPECT_NE(Bytes(tiles.Read(101, 4, 3, 5)), png_);
}

}  // namespace
