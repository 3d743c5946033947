// A console's settings write rebuilds the map table; tiles cached from the
// stores the old table named, and stores opened before it, are not used
// again after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mapdata/tile_store_key.h"
#include "mapdata/tile_store_writer.h"
#include "protocol/server_state.h"
#include "session_client.h"
#include "tests/foundation/wait_until.h"

namespace {

constexpr int32_t kMap = 101;

// Writes a store of map kMap holding one tile into `folder`; the store's
// file (the only one the writer makes), or empty.
std::string WriteStore(const std::string& folder, const std::string& tile) {
  TileStoreWriter writer(folder, kMap, MakeTileStoreKey(kDefaultTileStoreKey), 4096);
  std::string error;
  EXPECT_TRUE(writer.Put(300, 513, 9, tile.data(), tile.size(), 1700000000, &error)) << error;
  EXPECT_TRUE(writer.Finish(&error)) << error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.path().extension() == ".sdb") return entry.path().string();
  return "";
}

// The tile bytes of a 712 reply (after its 36-byte head); empty for none.
std::string AskTile(KmClient& client) {
  const std::vector<uint8_t> request = MakeTileRequest(300, 513, 9, kMap);
  if (!client.Send(CMD_GET_TILE, 0, request.data(), request.size())) return "send failed";
  auto reply = client.ReceiveCmd(CMD_GET_TILE_REPLY);
  if (!reply) return "no reply";
  return reply->body.size() > 36 ? std::string(reply->body.begin() + 36, reply->body.end()) : "";
}

// A server whose map folder holds map 205 and one store with "old tile",
// a client that has been served that tile, and a logged-in console.
class MapTableRebuild : public ::testing::Test {
 protected:
  void Serve(const std::string& extra_settings = "") {
    std::filesystem::create_directories(maps_ + "/205");
    std::ofstream(maps_ + "/205/205.txt") << "<mapID>205</mapID><name>Harbour</name><version>3</version>"
                                             "<maxZoom>18</maxZoom><coordType>2</coordType>";
    store_ = WriteStore(maps_, "old tile");
    ASSERT_FALSE(store_.empty());
    server_.AddSettings("\"MapServiceFlag\": 1, \"MapServicePath\": \"" + maps_ + "\"" + extra_settings);
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    ASSERT_TRUE(client_.Connect("127.0.0.1", server_.port()));
    ASSERT_EQ(LogIn(client_, Anonymous()).result, 0);
    // The map-data thread starts just after the port opens: wait until it serves.
    std::string first;
    WaitUntil([&] { return !(first = AskTile(client_)).empty(); }, std::chrono::seconds(2),
              std::chrono::milliseconds(20));
    ASSERT_EQ(first, "old tile");
    ASSERT_TRUE(admin_.Connect("127.0.0.1", server_.port()));
    ASSERT_EQ(LogIn(admin_, Admin()).result, 112);
  }

  // 107 (the login map) rebuilds the table without restarting the readers.
  void RebuildMapTable() {
    std::vector<uint8_t> block(kServerStateSize);
    ASSERT_TRUE(admin_.Send(CMD_ADMIN_SET_LOGIN_MAP, 0, block.data(), block.size()));
    ASSERT_TRUE(admin_.ReceiveCmd(ReplyCode(CMD_ADMIN_SET_LOGIN_MAP)));
  }

  ServerProcess server_;
  const std::string maps_ = server_.dir() + "/maps";
  std::string store_;
  KmClient client_, admin_;
};

TEST_F(MapTableRebuild, EmptiesTheTileCache) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  // The store is emptied in place (the readers' open connections see that):
  // the tile still comes from the cache until the table is rebuilt.
  std::ofstream(store_, std::ios::binary | std::ios::trunc).close();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(AskTile(client_), "old tile") << "served from the cache";
  ASSERT_NO_FATAL_FAILURE(RebuildMapTable());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(AskTile(client_), "") << "read from the emptied store";
}

// A store replaced by renaming a new file over it stays the old file for a
// connection opened before; after the rebuild every reader serves the new
// one (the cache is off, so only the readers' open stores can be stale).
TEST_F(MapTableRebuild, ReopensReplacedStores) {
  ASSERT_NO_FATAL_FAILURE(Serve(", \"MapTileCacheMB\": 0"));
  // Every reader opens the store: requests on one connection go to
  // whichever reader is free.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(AskTile(client_), "old tile");

  const std::string fresh = server_.dir() + "/fresh";
  std::filesystem::create_directories(fresh);
  const std::string replacement = WriteStore(fresh, "new tile");
  ASSERT_FALSE(replacement.empty());
  std::filesystem::rename(replacement, store_);
  ASSERT_NO_FATAL_FAILURE(RebuildMapTable());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(AskTile(client_), "new tile") << i;
}

}  // namespace
