// The /metrics page of a running server while clients work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mapdata/tile_store_key.h"
#include "mapdata/tile_store_writer.h"
#include "metrics_client.h"
#include "session_client.h"

namespace {

TEST(MetricsPage, CountsWhatTheClientsDo) {
  ServerProcess server;
  const std::string maps = server.dir() + "/maps";
  const std::string tile = "tile-bytes";
  std::filesystem::create_directories(maps + "/205");
  std::ofstream(maps + "/205/205.txt") << "<mapID>205</mapID><name>Harbour</name><version>3</version>"
                                          "<maxZoom>18</maxZoom><coordType>2</coordType>";
  {
    TileStoreWriter writer(maps, 101, MakeTileStoreKey(kDefaultTileStoreKey), 4096);
    std::string error;
    ASSERT_TRUE(writer.Put(300, 513, 9, tile.data(), tile.size(), 1700000000, &error)) << error;
    ASSERT_TRUE(writer.Finish(&error)) << error;
  }
  const uint16_t metrics_port = ServerProcess::FreePort();
  server.AddSettings("\"MapServiceFlag\": 1, \"MapServicePath\": \"" + maps +
                     "\", \"MetricsPort\": " + std::to_string(metrics_port));
  ASSERT_TRUE(server.Start()) << server.Stderr();

  KmClient clients[3];
  const std::vector<uint8_t> request = MakeTileRequest(300, 513, 9, 101);
  // The map-data thread starts just after the port opens: wait until it serves.
  KmClient first;
  ASSERT_TRUE(first.Connect("127.0.0.1", server.port()));
  ASSERT_EQ(LogIn(first, Anonymous()).result, 0);
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 100);
    ASSERT_TRUE(first.Send(CMD_GET_TILE, 0, request.data(), request.size()));
    auto reply = first.ReceiveCmd(CMD_GET_TILE_REPLY);
    ASSERT_TRUE(reply);
    if (reply->body.size() > 36) break;
    usleep(20000);
  }
  const double served_before = Sample(FetchMetrics(metrics_port), "kmap_tiles_served_total");
  EXPECT_GE(served_before, 1);

  for (KmClient& client : clients) {
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
    ASSERT_EQ(LogIn(client, Anonymous()).result, 0);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(client.Send(CMD_GET_TILE, 0, request.data(), request.size()));
      auto reply = client.ReceiveCmd(CMD_GET_TILE_REPLY);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body.size(), 36 + tile.size());
    }
  }
  KmClient idle;  // connected, never logged in
  ASSERT_TRUE(idle.Connect("127.0.0.1", server.port()));

  const std::string page = FetchMetrics(metrics_port);
  ASSERT_FALSE(page.empty());
  EXPECT_NE(page.find("# TYPE kmap_bytes_received_total counter"), std::string::npos);
  EXPECT_EQ(Sample(page, "kmap_connections"), 5);
  EXPECT_EQ(Sample(page, "kmap_sessions{kind=\"anonymous\"}"), 4);
  EXPECT_EQ(Sample(page, "kmap_sessions{kind=\"administrator\"}"), 0);
  EXPECT_EQ(Sample(page, "kmap_tiles_served_total") - served_before, 15);
  EXPECT_GE(Sample(page, "kmap_packets_received_total"), 20);  // 4 logins and 16 tile requests at least
  EXPECT_GE(Sample(page, "kmap_packets_sent_total"), 25);  // 5 challenges, 4 login replies, 16 tiles at least
  EXPECT_GT(Sample(page, "kmap_bytes_received_total"), 0);
  EXPECT_GT(Sample(page, "kmap_bytes_sent_total"), 15 * double(tile.size()));
  EXPECT_EQ(Sample(page, "kmap_replies_waiting"), 0);
  EXPECT_EQ(Sample(page, "kmap_queue_length{queue=\"database\"}"), 0);
  EXPECT_EQ(Sample(page, "kmap_database_status"), 0);
  server.Stop();
  EXPECT_EQ(FetchMetrics(metrics_port), "");  // the page ends with the server
}

}  // namespace
