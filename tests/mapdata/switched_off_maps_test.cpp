// Maps the administrator switched off are not served by a real server:
// their tiles (711 and the elevation tiles of 281) are answered as missing
// and their source definitions (715) come back as zero records, although
// their stores and definition files are on disk. The same folder with every
// map switched on shows that the files themselves would be served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "mapdata/map_source_def.h"
#include "mapdata/tile_store_key.h"
#include "mapdata/tile_store_writer.h"
#include "session_client.h"

namespace {

constexpr int32_t kX = 300, kY = 513, kZ = 9;

// A store of `map_number` holding one tile whose bytes name the map.
void WriteStore(const std::string& maps, int32_t map_number) {
  TileStoreWriter writer(maps, map_number, MakeTileStoreKey(kDefaultTileStoreKey), 4096);
  const std::string tile = "tile of " + std::to_string(map_number);
  std::string error;
  ASSERT_TRUE(writer.Put(kX, kY, kZ, tile.data(), tile.size(), 1700000000, &error)) << error;
  ASSERT_TRUE(writer.Finish(&error)) << error;
}

void WriteDefinition(const std::string& maps, int32_t map_number, const std::string& name) {
  const std::string folder = maps + "/" + std::to_string(map_number);
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/" + std::to_string(map_number) + ".txt")
      << "<mapID>" << map_number << "</mapID><name>" << name
      << "</name><version>1</version><maxZoom>18</maxZoom><coordType>2</coordType>";
}

// The tile bytes of a 712 or 282 reply; empty for none.
std::string AskTile(KmClient& client, bool elevation, int32_t map_or_selector) {
  const std::vector<uint8_t> request = elevation ? MakeElevationTileRequest(kX, kY, kZ, map_or_selector)
                                                 : MakeTileRequest(kX, kY, kZ, map_or_selector);
  const uint16_t cmd = elevation ? CMD_GET_ELEVATION_TILE : CMD_GET_TILE;
  if (!client.Send(cmd, 0, request.data(), request.size())) return "send failed";
  auto reply = client.ReceiveCmd(elevation ? CMD_GET_ELEVATION_TILE_REPLY : CMD_GET_TILE_REPLY);
  if (!reply) return "no reply";
  const size_t head = elevation ? 16 : 36;
  return reply->body.size() > head ? std::string(reply->body.begin() + head, reply->body.end()) : "";
}

// The names of the 716 records answering map numbers `numbers`, in order.
std::vector<std::string> AskSourceNames(KmClient& client, const std::vector<int32_t>& numbers) {
  const std::vector<uint8_t> request = MakeMapSourceRequest(numbers);
  if (!client.Send(CMD_GET_MAP_SOURCES, 0, request.data(), request.size())) return {"send failed"};
  auto reply = client.ReceiveCmd(CMD_GET_MAP_SOURCES_REPLY);
  if (!reply) return {"no reply"};
  std::vector<std::string> names;
  for (size_t at = 0; at + sizeof(MapSourceDef) <= reply->body.size(); at += sizeof(MapSourceDef)) {
    MapSourceDef def;
    std::memcpy(&def, reply->body.data() + at, sizeof def);
    names.push_back(def.mapID ? std::string(def.name, strnlen(def.name, sizeof def.name)) : "");
  }
  return names;
}

// Maps 205 and 206 (defined, each with a store), and the elevation sources
// SRTM3 (folder 010, selector 0) and ASTER GDEM (folder 011, selector 1).
class SwitchedOffMaps : public ::testing::TestWithParam<bool> {
 protected:
  void Serve(const std::string& map_settings) {
    const std::string maps = server_.dir() + "/maps";
    WriteDefinition(maps, 205, "Harbour");
    WriteDefinition(maps, 206, "Reef");
    // 207 has a store but neither a definition nor a built-in name, so the
    // table does not list it and it can never be switched on.
    for (int32_t map_number : {205, 206, 10, 11, 207}) ASSERT_NO_FATAL_FAILURE(WriteStore(maps, map_number));
    server_.AddSettings("\"MapServiceFlag\": 1, \"MapServicePath\": \"" + maps + "\", " + map_settings);
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    ASSERT_TRUE(client_.Connect("127.0.0.1", server_.port()));
    ASSERT_EQ(LogIn(client_, Anonymous()).result, 0);
    // The map-data thread starts just after the port opens: wait until it serves.
    for (int tries = 0; tries < 100 && AskTile(client_, false, 205).empty(); ++tries) usleep(20000);
  }

  ServerProcess server_;
  KmClient client_;
};

TEST_P(SwitchedOffMaps, AreAnsweredAsMissingWhateverIsOnDisk) {
  const bool all_on = GetParam();
  // 205 and SRTM3 switched on by the selection, 206 and ASTER GDEM left off.
  ASSERT_NO_FATAL_FAILURE(Serve(all_on
                                    ? "\"MapServiceShareFlag\": 0"
                                    : "\"MapServiceShareFlag\": 1, \"MapServiceMapSelect\": \"205 0,10 0\""));
  struct Case {
    const char* what;
    bool elevation;
    int32_t map_or_selector;
    std::string tile;
    bool selected;  // switched on by the selection
    bool listed;    // in the map table
  } cases[] = {
      {"711 of a map switched on", false, 205, "tile of 205", true, true},
      {"711 of a map switched off", false, 206, "tile of 206", false, true},
      {"281 of a source switched on", true, 0, "tile of 10", true, true},
      {"281 of a source switched off", true, 1, "tile of 11", false, true},
      {"711 of a map the table does not list", false, 207, "tile of 207", false, false},
  };
  for (const Case& c : cases) {
    const bool served = c.listed && (all_on || c.selected);
    EXPECT_EQ(AskTile(client_, c.elevation, c.map_or_selector), served ? c.tile : "") << c.what;
  }

  const std::vector<std::string> reef = {all_on ? "Reef" : ""};
  EXPECT_EQ(AskSourceNames(client_, {205, 206, 205}),
            (std::vector<std::string>{"Harbour", reef[0], "Harbour"}));
  EXPECT_EQ(AskSourceNames(client_, {206}), reef) << "one record, zero, for a map switched off";
}

INSTANTIATE_TEST_SUITE_P(AllOnOrSelected, SwitchedOffMaps, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "EveryMapOn" : "SomeSwitchedOff";
                         });

}  // namespace
