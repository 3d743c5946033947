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

// Map 101 with one tile (300, 513, 9) holding `tile`, under `maps`.
void MakeHarbourMap(const std::string& maps, const std::string& tile) {
  std::filesystem::create_directories(maps + "/205");
  std::ofstream(maps + "/205/205.txt") << "<mapID>205</mapID><name>Harbour</name><version>3</version>"
                                          "<maxZoom>18</maxZoom><coordType>2</coordType>";
  TileStoreWriter writer(maps, 101, MakeTileStoreKey(kDefaultTileStoreKey), 4096);
  std::string error;
  // An ASSERT in this void helper only returns from it, so the caller wraps the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test when writing the store fails.
  ASSERT_TRUE(writer.Put(300, 513, 9, tile.data(), tile.size(), 1700000000, &error)) << error;
  ASSERT_TRUE(writer.Finish(&error)) << error;
}

TEST(MetricsPage, CountsWhatTheClientsDo) {
  ServerProcess server;
  const std::string maps = server.dir() + "/maps";
  const std::string tile = "tile-bytes";
  ASSERT_NO_FATAL_FAILURE(MakeHarbourMap(maps, tile));
  // The metrics page gets its own free port, separate from the client port that server.port()
  // reports.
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
  // The map-data thread starts just after the port opens, so tiles may come back empty at first. A
  // body longer than the 36-byte head carries tile bytes. Retries run 20 ms apart, with 100 tries
  // at most.
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 100);
    ASSERT_TRUE(first.Send(CMD_GET_TILE, 0, request.data(), request.size()));
    auto reply = first.ReceiveCmd(CMD_GET_TILE_REPLY);
    ASSERT_TRUE(reply);
    if (reply->body.size() > 36) break;
    usleep(20000);
  }
  // The baseline is taken after `first` has logged in and been served once, so the later
  // differences count only the three clients below.
  const std::string before = FetchMetrics(metrics_port);
  const double served_before = Sample(before, "kmap_tiles_served_total");
  const double logins_before = Sample(before, "kmap_logins_total");
  EXPECT_GE(logins_before, 1);
  EXPECT_GE(served_before, 1);

  // Each client logs in once and asks for five tiles: 3 logins and 3 × 5 = 15 tiles served.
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
  // The idle socket adds to kmap_connections but to no session kind. That gives 5 connections
  // (first, three clients, idle) against 4 anonymous sessions.
  KmClient idle;  // connected, never logged in
  ASSERT_TRUE(idle.Connect("127.0.0.1", server.port()));

  const std::string page = FetchMetrics(metrics_port);
  ASSERT_FALSE(page.empty());
  EXPECT_NE(page.find("# TYPE kmap_bytes_received_total counter"), std::string::npos);
  EXPECT_EQ(Sample(page, "kmap_connections"), 5);
  EXPECT_EQ(Sample(page, "kmap_sessions{kind=\"anonymous\"}"), 4);
  EXPECT_EQ(Sample(page, "kmap_sessions{kind=\"administrator\"}"), 0);
  EXPECT_EQ(Sample(page, "kmap_tiles_served_total") - served_before, 15);
  EXPECT_EQ(Sample(page, "kmap_logins_total") - logins_before, 3);
  // The 4 logins come from first plus the three clients. The 16 tile requests are at least one
  // from the retry loop plus the 15 above.
  EXPECT_GE(Sample(page, "kmap_packets_received_total"), 20);  // 4 logins and 16 tile requests at least
  EXPECT_GE(Sample(page, "kmap_packets_sent_total"), 25);  // 5 challenges, 4 login replies, 16 tiles at least
  EXPECT_GT(Sample(page, "kmap_bytes_received_total"), 0);
  // 15 served tiles of tile.size() bytes each (10) already make 150 bytes, before any heads or
  // other replies.
  EXPECT_GT(Sample(page, "kmap_bytes_sent_total"), 15 * double(tile.size()));
  EXPECT_EQ(Sample(page, "kmap_replies_waiting"), 0);
  EXPECT_EQ(Sample(page, "kmap_queue_length{queue=\"database\"}"), 0);
  EXPECT_EQ(Sample(page, "kmap_database_status"), 0);
  // After Stop the fetch cannot connect or gets no head, so FetchMetrics returns empty.
  server.Stop();
  EXPECT_EQ(FetchMetrics(metrics_port), "");  // the page ends with the server
}

// Every time query, tile and login is timed once; the buckets are
// cumulative and end in the count.
TEST(MetricsPage, LatenciesCountEveryTimedRequest) {
  ServerProcess server;
  const std::string maps = server.dir() + "/maps";
  ASSERT_NO_FATAL_FAILURE(MakeHarbourMap(maps, "tile-bytes"));
  const uint16_t metrics_port = ServerProcess::FreePort();
  server.AddSettings("\"MapServiceFlag\": 1, \"MapServicePath\": \"" + maps +
                     "\", \"MetricsPort\": " + std::to_string(metrics_port));
  ASSERT_TRUE(server.Start()) << server.Stderr();
  // FetchMetricsWhenUp retries for up to 2 s, because the page opens just after the client port.
  // Before any client acts, each of the four kinds counts zero.
  const std::string before = FetchMetricsWhenUp(metrics_port);
  ASSERT_FALSE(before.empty());
  for (const char* request : {"time_query", "tile", "login", "database"})
    EXPECT_EQ(Latency(before, request).count, 0) << request;

  KmClient user, console, refused;
  ASSERT_TRUE(user.Connect("127.0.0.1", server.port()));
  ASSERT_EQ(LogIn(user, Anonymous()).result, 0);
  ASSERT_TRUE(console.Connect("127.0.0.1", server.port()));
  ASSERT_EQ(LogIn(console, Admin()).result, 112);
  ASSERT_TRUE(refused.Connect("127.0.0.1", server.port()));
  // The wrong password still yields a login reply with result 0. It is timed in the login
  // histogram.
  ASSERT_EQ(LogIn(refused, Admin("wrong")).result, 0);  // a refused login is timed too
  // Until the map-data thread serves (answered as missing before), then three more.
  const std::vector<uint8_t> request = MakeTileRequest(300, 513, 9, 101);
  // `tiles` counts every request, including empty answers from before the map-data thread serves.
  // `with_data` counts only answers carrying bytes, and the loop stops at three of them, with 200
  // requests at most.
  int tiles = 0, with_data = 0;
  while (with_data < 3) {
    ASSERT_LT(tiles, 200);
    ASSERT_TRUE(user.Send(CMD_GET_TILE, 0, request.data(), request.size()));
    auto reply = user.ReceiveCmd(CMD_GET_TILE_REPLY);
    ASSERT_TRUE(reply);
    ++tiles;
    if (reply->body.size() > 36)
      ++with_data;
    else
      usleep(20000);
  }
  // Five time queries give the time_query histogram a count of exactly 5.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(user.Send(CMD_GET_TIME, 0));
    ASSERT_TRUE(user.ReceiveCmd(CMD_GET_TIME_REPLY));
  }

  const std::string page = FetchMetrics(metrics_port);
  EXPECT_NE(page.find("# TYPE kmap_request_duration_seconds histogram\n"), std::string::npos);
  // Three logins were timed; the refused one is no login.
  EXPECT_EQ(Sample(page, "kmap_logins_total") - Sample(before, "kmap_logins_total"), 2);
  const struct {
    const char* request;
    int count;
  } expected[] = {{"time_query", 5}, {"tile", tiles}, {"login", 3}, {"database", 0}};
  for (const auto& e : expected) {
    const LatencySamples s = Latency(page, e.request);
    EXPECT_EQ(s.count, e.count) << e.request;
    // Each kind shows 17 buckets with +Inf last. Since buckets are cumulative, each one holds at
    // least as many observations as the one before.
    ASSERT_EQ(s.buckets.size(), 17u) << e.request;
    for (size_t i = 1; i < s.buckets.size(); ++i)
      EXPECT_LE(s.buckets[i - 1], s.buckets[i]) << e.request << " bucket " << i;
    EXPECT_EQ(s.buckets.back(), s.count) << e.request << ": +Inf holds every observation";
    if (e.count > 0) EXPECT_GT(s.sum, 0) << e.request;
    // This bounds the sum loosely at 10 seconds per observation.
    EXPECT_LE(s.sum, 10.0 * e.count) << e.request;
  }
}

}  // namespace
