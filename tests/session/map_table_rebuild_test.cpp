// A console's settings write rebuilds the map table; tiles cached from the
// stores the old table named, and stores opened before it, are not used
// again after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mapdata/tile_store_key.h"
#include "mapdata/tile_store_writer.h"
#include "session_client.h"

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

// Starts a server on `maps` (a folder with map 205 and one store) whose
// client has been served `tile`; the admin connection is logged in.
void StartServing(ServerProcess& server, const std::string& maps, KmClient& client, KmClient& admin,
                  const std::string& tile) {
  std::ofstream(maps + "/205/205.txt") << "<mapID>205</mapID><name>Harbour</name><version>3</version>"
                                          "<maxZoom>18</maxZoom><coordType>2</coordType>";
  server.AddSettings("\"MapServiceFlag\": 1, \"MapServicePath\": \"" + maps + "\"");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_EQ(LogIn(client, Anonymous()).result, 0);
  // The map-data thread starts just after the port opens: wait until it serves.
  std::string first;
  for (int tries = 0; tries < 100 && (first = AskTile(client)).empty(); ++tries) usleep(20000);
  ASSERT_EQ(first, tile);
  ASSERT_TRUE(admin.Connect("127.0.0.1", server.port()));
  ASSERT_EQ(LogIn(admin, Admin()).result, 112);
}

// 107 (the login map) rebuilds the table without restarting the readers.
void RebuildMapTable(KmClient& admin) {
  std::vector<uint8_t> block(4480);
  ASSERT_TRUE(admin.Send(CMD_ADMIN_SET_LOGIN_MAP, 0, block.data(), block.size()));
  ASSERT_TRUE(admin.ReceiveCmd(ReplyCode(CMD_ADMIN_SET_LOGIN_MAP)));
}

TEST(MapTableRebuild, EmptiesTheTileCache) {
  ServerProcess server;
  const std::string maps = server.dir() + "/maps";
  std::filesystem::create_directories(maps + "/205");
  const std::string store = WriteStore(maps, "old tile");
  ASSERT_FALSE(store.empty());
  KmClient client, admin;
  ASSERT_NO_FATAL_FAILURE(StartServing(server, maps, client, admin, "old tile"));

  // The store is emptied in place (the readers' open connections see that):
  // the tile still comes from the cache until the table is rebuilt.
  std::ofstream(store, std::ios::binary | std::ios::trunc).close();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(AskTile(client), "old tile") << "served from the cache";
  ASSERT_NO_FATAL_FAILURE(RebuildMapTable(admin));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(AskTile(client), "") << "read from the emptied store";
}

// A store replaced by renaming a new file over it stays the old file for a
// connection opened before; after the rebuild every reader serves the new
// one (the cache is off, so only the readers' open stores can be stale).
TEST(MapTableRebuild, ReopensReplacedStores) {
  ServerProcess server;
  const std::string maps = server.dir() + "/maps";
  std::filesystem::create_directories(maps + "/205");
  const std::string store = WriteStore(maps, "old tile");
  ASSERT_FALSE(store.empty());
  server.AddSettings("\"MapTileCacheMB\": 0");
  KmClient client, admin;
  ASSERT_NO_FATAL_FAILURE(StartServing(server, maps, client, admin, "old tile"));
  // Every reader opens the store: requests on one connection go to
  // whichever reader is free.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(AskTile(client), "old tile");

  const std::string fresh = server.dir() + "/fresh";
  std::filesystem::create_directories(fresh);
  const std::string replacement = WriteStore(fresh, "new tile");
  ASSERT_FALSE(replacement.empty());
  std::filesystem::rename(replacement, store);
  ASSERT_NO_FATAL_FAILURE(RebuildMapTable(admin));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(AskTile(client), "new tile") << i;
}

}  // namespace
