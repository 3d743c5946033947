// Map number aliases, definition files, the map table and the map source
// list reply.
#include <cstring>
#include <set>
#include <string>

#include "crypto/checksum31.h"
#include "i18n/localization.h"
#include "mapdata/map_alias.h"
#include "mapdata/map_source_def.h"
#include "mapdata/map_source_reply.h"
#include "mapdata/map_table.h"
#include "mapdata_fixture.h"

namespace {

// Each pair is checked in both directions, so the alias table is one-to-one over these fifteen
// entries. Numbers outside it, negative ones included, pass through unchanged.
TEST(MapAlias, BothDirectionsAndNumbersOutsideTheTable) {
  const struct {
    int internal_map, map_number;
  } pairs[] = {{19, 10}, {20, 11},  {0, 100},  {1, 101},  {4, 102},  {7, 103},  {8, 104}, {5, 105},
               {3, 106}, {31, 130}, {34, 132}, {32, 135}, {33, 136}, {10, 160}, {21, 161}};
  for (auto p : pairs) {
    EXPECT_EQ(MapNumberToInternal(p.map_number), p.internal_map) << p.map_number;
    EXPECT_EQ(InternalToMapNumber(p.internal_map), p.map_number) << p.internal_map;
  }
  for (int n : {2, 50, 200, 205, 999, -1}) {
    EXPECT_EQ(MapNumberToInternal(n), n);
    EXPECT_EQ(InternalToMapNumber(n), n);
  }
  // The schemes overlap: 10 is a map number (internal 19) and an internal
  // number (map 160).
  EXPECT_EQ(MapNumberToInternal(10), 19);
  EXPECT_EQ(InternalToMapNumber(10), 160);
}

// Selector 0 picks the SRTM3 store, internal 19, while 1, 2 and -5 all pick internal 20.
TEST(MapAlias, ElevationSelectorPicksTheStore) {
  EXPECT_EQ(ElevationSourceToInternal(0), 19);
  for (int selector : {1, 2, -5}) EXPECT_EQ(ElevationSourceToInternal(selector), 20) << selector;
}

// Names are looked up by internal number. Internal 1 is the satellite map whose map number is 101,
// so 101 itself has no name. Maps 1 and 100 go through Text for localisation, while the elevation
// stores have fixed names.
TEST(MapAlias, BuiltinNames) {
  std::string name;
  EXPECT_TRUE(BuiltinMapName(1, &name));
  EXPECT_EQ(name, Text("UTF8ID_GOOGLE_SATELLITE_MAP"));
  EXPECT_TRUE(BuiltinMapName(19, &name));
  EXPECT_EQ(name, "SRTM3");
  EXPECT_TRUE(BuiltinMapName(20, &name));
  EXPECT_EQ(name, "ASTER GDEM V2");
  EXPECT_TRUE(BuiltinMapName(100, &name));
  EXPECT_EQ(name, Text("UTF8ID_ALL_MAP"));
  for (int none : {2, 9, 11, 101, 205}) EXPECT_FALSE(BuiltinMapName(none, &name)) << none;
}

// The result is a 32-bit value with its top bit cleared, so it stays non-negative when stored in a
// signed 32-bit field.
TEST(MapChecksum, LowFourDigestBytesWithoutBit31) {
  // MD5("") starts d4 1d 8c d9: little-endian 0xd98c1dd4, bit 31 cleared.
  EXPECT_EQ(Checksum31("", 0), 0x598c1dd4u);
  // MD5("a") starts 0c c1 75 b9.
  EXPECT_EQ(Checksum31("a", 1), 0x3975c10cu);
}

// Text before the first tag and after the last is ignored. Every key the parser reads is given,
// with textual values for coordType, tileFormat and tileType.
const char kFullDefinition[] =
    "header text <mapID>205</mapID>\n<name>Topo Hills</name><version>3</version>\n"
    "<maxZoom>17</maxZoom><coordType>LatLng</coordType><tileFormat>PNG</tileFormat>\n"
    "<tileSize>512</tileSize><tileType>Satellite</tileType><smallLayer>4</smallLayer>\n"
    "<host>tiles.example.org</host><port>8080</port><hostrange>1-4</hostrange>\n"
    "<url>/t/{z}/{x}/{y}.png</url> trailing";

// Reads the parsed record as raw bytes to pin the layout the reply copies out. Four-byte integers
// fill offsets 0 to 43, the name takes 64 bytes from 46, the host 64 bytes from 110, the port two
// bytes at 174, the host range bytes 176 and 177, and the url starts at 178. LatLng, PNG and
// Satellite come out as 2, 4 and 3.
TEST(MapSourceDef, EveryFieldAtItsOffset) {
  MapSourceDef def{};
  ASSERT_TRUE(ParseMapSourceDef(kFullDefinition, &def));
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&def);
  // memcpy reads an int at any offset without relying on alignment.
  auto i32 = [&](size_t offset) {
    int32_t v;
    memcpy(&v, raw + offset, 4);
    return v;
  };
  EXPECT_EQ(i32(0), 205);
  EXPECT_EQ(i32(4), 0);  // bigLayer not given
  EXPECT_EQ(i32(8), 4);  // smallLayer
  EXPECT_EQ(i32(12), 0);
  EXPECT_EQ(i32(16), 0);
  EXPECT_EQ(i32(20), 1);  // maxZoom was read
  EXPECT_EQ(i32(24), 17);
  EXPECT_EQ(i32(28), 2);
  EXPECT_EQ(i32(32), 4);
  EXPECT_EQ(i32(36), 512);
  EXPECT_EQ(i32(40), 3);
  EXPECT_EQ(raw[44], 1);  // a layer was given
  EXPECT_EQ(raw[45], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 46), "Topo Hills");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 110), "tiles.example.org");
  // The port is little-endian: 8080 is 0x1F90, so byte 174 holds 0x90 and byte 175 holds 0x1F.
  EXPECT_EQ(raw[174] | raw[175] << 8, 8080);
  EXPECT_EQ(raw[176], 1);
  EXPECT_EQ(raw[177], 4);
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 178), "/t/{z}/{x}/{y}.png");
  EXPECT_EQ(raw[434] | raw[435], 0);
}

// A numeric coordType is kept as given. Any text containing china gives 1, even beside LatLng, and
// wgs84 gives 0. jpg gives tileFormat 3, while tileSize 256 and tileType Road both store 0.
// Without smallLayer, layerGiven stays 0.
TEST(MapSourceDef, ValueRules) {
  const std::string base = "<mapID>1</mapID><name>n</name><version>1</version><maxZoom>9</maxZoom>";
  const struct {
    const char* extra;
    int coordType, tileFormat, tileSize, tileType;
  } cases[] = {
      {"<coordType>2</coordType>", 2, 0, 0, 0},
      {"<coordType>china-gcj</coordType>", 1, 0, 0, 0},
      {"<coordType>china LatLng</coordType>", 1, 0, 0, 0},  // "china" wins
      {"<coordType>wgs84</coordType><tileFormat>jpg</tileFormat>", 0, 3, 0, 0},
      {"<coordType>0</coordType><tileSize>256</tileSize><tileType>Road</tileType>", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    MapSourceDef def{};
    ASSERT_TRUE(ParseMapSourceDef((base + c.extra).c_str(), &def)) << c.extra;
    EXPECT_EQ(def.coordType, c.coordType) << c.extra;
    EXPECT_EQ(def.tileFormat, c.tileFormat) << c.extra;
    EXPECT_EQ(def.tileSize, c.tileSize) << c.extra;
    EXPECT_EQ(def.tileType, c.tileType) << c.extra;
    EXPECT_EQ(def.layerGiven, 0) << c.extra;
  }
}

// Port and url are read only once a host was found. A host without a port gets 80, and a hostrange
// needs two numbers, so 7 alone leaves both ends at 0.
TEST(MapSourceDef, HostDecidesWhetherPortRangeAndUrlAreRead) {
  const std::string base =
      "<mapID>1</mapID><name>n</name><version>1</version><maxZoom>9</maxZoom><coordType>0</coordType>";
  MapSourceDef def{};
  ASSERT_TRUE(ParseMapSourceDef((base + "<port>81</port><url>/u</url>").c_str(), &def));
  EXPECT_EQ(def.port, 0);  // no host: nothing of it is read
  EXPECT_EQ(def.url[0], 0);

  def = MapSourceDef{};
  ASSERT_TRUE(ParseMapSourceDef((base + "<host>h</host><hostrange>7</hostrange>").c_str(), &def));
  EXPECT_EQ(def.port, 80);           // the default port
  EXPECT_EQ(def.hostRangeFirst, 0);  // one number is not a range
  EXPECT_EQ(def.hostRangeLast, 0);
}

// The 100-character name is cut to 63 so the 64-byte field keeps its terminator. Of the two
// version tags, the first counts.
TEST(MapSourceDef, FirstTagCountsAndTextsAreCut) {
  std::string long_name(100, 'x');
  std::string text = "<mapID>1</mapID><name>" + long_name +
                     "</name><version>1</version><version>2</version>" +
                     "<maxZoom>9</maxZoom><coordType>0</coordType>";
  MapSourceDef def{};
  ASSERT_TRUE(ParseMapSourceDef(text.c_str(), &def));
  EXPECT_EQ(std::string(def.name), std::string(63, 'x'));
  EXPECT_EQ(def.version, 1);
}

// Required keys are read in the order mapID, name, version, maxZoom, coordType. Parsing stops at
// the first one missing and returns false, keeping what was read before it. An unclosed coordType
// tag counts as missing, and smallLayer stays 0 because optional keys are never reached.
TEST(MapSourceDef, MissingRequiredKeyStopsAndKeepsWhatWasRead) {
  const struct {
    const char* text;
    int mapID;
    const char* name;
    int version, maxZoomGiven;
  } cases[] = {
      {"<name>n</name><version>1</version><maxZoom>9</maxZoom><coordType>0</coordType>", 0, "", 0, 0},
      {"<mapID>5</mapID><version>1</version><maxZoom>9</maxZoom><coordType>0</coordType>", 5, "", 0, 0},
      {"<mapID>5</mapID><name>n</name><maxZoom>9</maxZoom><coordType>0</coordType>", 5, "n", 0, 0},
      {"<mapID>5</mapID><name>n</name><version>2</version><coordType>0</coordType>", 5, "n", 2, 0},
      {"<mapID>5</mapID><name>n</name><version>2</version><maxZoom>9</maxZoom><smallLayer>1</smallLayer>", 5,
       "n", 2, 1},
      {"<mapID>5</mapID><name>n</name><version>2</version><maxZoom>9</maxZoom><coordType>2", 5, "n", 2, 1},
  };
  for (const auto& c : cases) {
    MapSourceDef def{};
    EXPECT_FALSE(ParseMapSourceDef(c.text, &def)) << c.text;
    EXPECT_EQ(def.mapID, c.mapID) << c.text;
    EXPECT_STREQ(def.name, c.name) << c.text;
    EXPECT_EQ(def.version, c.version) << c.text;
    EXPECT_EQ(def.maxZoomGiven, c.maxZoomGiven) << c.text;
    EXPECT_EQ(def.smallLayer, 0) << c.text;  // optional keys come after the required ones
  }
}

// Builds the shortest text that passes the parser: the five required keys, with maxZoom 18 and
// coordType 0.
std::string Definition(int map_id, const std::string& name, int version = 1) {
  return "<mapID>" + std::to_string(map_id) + "</mapID><name>" + name + "</name><version>" +
         std::to_string(version) + "</version><maxZoom>18</maxZoom><coordType>0</coordType>";
}

using MapSourceFiles = MapDataTest;

// The 0x55 fill shows the record is zeroed before the read, even when the file is missing. An
// empty file fails just like a missing one.
TEST_F(MapSourceFiles, LoadNeedsANonEmptyReadableFile) {
  MapSourceDef def;
  memset(&def, 0x55, sizeof def);
  EXPECT_FALSE(LoadMapSourceDef(Path("missing.txt"), &def));
  EXPECT_EQ(def.mapID, 0);  // zeroed even when nothing can be read
  WriteText("empty.txt", "");
  EXPECT_FALSE(LoadMapSourceDef(Path("empty.txt"), &def));
  WriteText("ok.txt", Definition(9, "nine"));
  EXPECT_TRUE(LoadMapSourceDef(Path("ok.txt"), &def));
  EXPECT_STREQ(def.name, "nine");
}

class MapTableTest : public MapDataTest {
 protected:
  // The tests expect four entries, so 206 (mismatched id), 300 (no file), 1234, 12a and the plain
  // file 123 are all skipped. Directory 050 is read through 50.txt, the number without its
  // padding.
  void SetUp() override {
    MapDataTest::SetUp();
    fs::create_directories(dir_ / "101");  // built-in satellite map, no file needed
    fs::create_directories(dir_ / "007");  // map 7, built-in as well
    WriteText("050/50.txt", Definition(50, "Fifty"));
    WriteText("205/205.txt", Definition(205, "Topo"));
    WriteText("206/206.txt", Definition(999, "Wrong id"));  // mapID differs: ignored
    fs::create_directories(dir_ / "300");                   // no definition: ignored
    WriteText("1234/1234.txt", Definition(1234, "Four digits"));
    WriteText("12a/12.txt", Definition(12, "Not digits"));
    WriteText("123", "a plain file");
  }

  int Build(const std::string& selection, bool enable_all) {
    // The 0xEE fill makes any byte the builder leaves unwritten visible to the reserved-field
    // checks.
    memset(table_, 0xEE, sizeof table_);
    return BuildMapTable(dir_.string(), selection, enable_all, table_);
  }

  MapTableEntry table_[kMaxMapTableEntries];
};

// Built-in entries take their name from the internal number (101 maps to 1, 7 to itself) and keep
// checksum 0. A file entry's checksum is Checksum31 over its whole parsed record.
TEST_F(MapTableTest, DirectoriesBecomeEntriesInNameOrder) {
  ASSERT_EQ(Build("", true), 4);
  const int numbers[] = {7, 50, 101, 205};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(table_[i].map_number, numbers[i]);
  std::string name;
  BuiltinMapName(7, &name);
  EXPECT_STREQ(table_[0].name, name.c_str());
  EXPECT_EQ(table_[0].checksum, 0u);
  EXPECT_STREQ(table_[1].name, "Fifty");
  BuiltinMapName(1, &name);
  EXPECT_STREQ(table_[2].name, name.c_str());
  EXPECT_EQ(table_[2].checksum, 0u);
  EXPECT_STREQ(table_[3].name, "Topo");

  MapSourceDef def;
  ASSERT_TRUE(LoadMapSourceDef(Path("205/205.txt"), &def));
  EXPECT_EQ(table_[3].checksum, Checksum31(&def, sizeof def));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(memcmp(table_[i].reserved4, "\0\0\0\0", 4), 0);
    EXPECT_EQ(table_[i].reserved74[0] | table_[i].reserved74[1], 0);
  }
  EXPECT_TRUE(LogLines().empty());  // skipped directories are not worth a line
}

// The selection is comma-separated pairs of map number and option. Without enable_all only listed
// maps are enabled, and an option is kept only from map 200 on, so 101 9 enables 101 with option
// 0. With enable_all every map is enabled with option 0. A lone 50 or x is passed over, leaving 50
// disabled.
TEST_F(MapTableTest, Enabling) {
  const struct {
    const char* selection;
    bool enable_all;
    int enabled[4];  // for 7, 50, 101, 205
    int option[4];
  } cases[] = {
      {"205 3,101 9", false, {0, 0, 1, 1}, {0, 0, 0, 3}},  // options only from 200 on
      {"", false, {0, 0, 0, 0}, {0, 0, 0, 0}},             // sharing on, nothing selected
      {"", true, {1, 1, 1, 1}, {0, 0, 0, 0}},
      {"205 3", true, {1, 1, 1, 1}, {0, 0, 0, 0}},             // enable-all ignores the selection
      {"7 1, 50,x,205 8", false, {1, 0, 0, 1}, {0, 0, 0, 8}},  // a broken pair is passed over
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Build(c.selection, c.enable_all), 4);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(table_[i].enabled, c.enabled[i]) << c.selection << " entry " << i;
      EXPECT_EQ(table_[i].option, c.option[i]) << c.selection << " entry " << i;
    }
  }
}

// The checksum covers the parsed record, so a new version or a one-letter name change each give a
// different value.
TEST_F(MapTableTest, AnyChangeOfTheDefinitionChangesTheChecksum) {
  Build("", true);
  uint32_t before = table_[3].checksum;
  WriteText("205/205.txt", Definition(205, "Topo", 2));
  Build("", true);
  EXPECT_NE(table_[3].checksum, before);
  uint32_t version2 = table_[3].checksum;
  WriteText("205/205.txt", Definition(205, "Tupo", 2));
  Build("", true);
  EXPECT_NE(table_[3].checksum, version2);
  EXPECT_NE(table_[3].checksum, before);
}

// Forty extra maps, 400 to 439, make 44 candidates. The table stops at 32: the four fixture
// entries, then 400 to 427 in name order.
TEST_F(MapTableTest, AtMost32Entries) {
  for (int n = 400; n < 440; ++n) {
    std::string dir = std::to_string(n);
    WriteText(dir + "/" + dir + ".txt", Definition(n, "m" + dir));
  }
  ASSERT_EQ(Build("", true), kMaxMapTableEntries);
  EXPECT_EQ(table_[31].map_number, 427);  // 4 from the fixture, then 400..427
}

// A missing map-data directory yields no entries rather than an error.
TEST_F(MapTableTest, UnreadableDirectoryGivesAnEmptyTable) {
  EXPECT_EQ(BuildMapTable(Path("nowhere"), "", true, table_), 0);
}

class MapSourceReplyTest : public MapDataTest {
 protected:
  // Serves every map asked for but the switched-off ones.
  ServedMaps Serving(const std::vector<int32_t>& numbers) const {
    // Entries are zeroed except for number and enabled flag, then handed to ServedMaps as raw
    // bytes, the same form a map table has.
    std::vector<MapTableEntry> table;
    for (int32_t number : numbers) {
      MapTableEntry entry{};
      entry.map_number = number;
      entry.enabled = !switched_off_.count(number);
      table.push_back(entry);
    }
    return ServedMaps::FromTable(reinterpret_cast<const uint8_t*>(table.data()), int(table.size()));
  }
  std::vector<uint8_t> Reply(const std::vector<int32_t>& numbers, size_t extra = 0, int* count = nullptr) {
    // Numbers are laid out as raw four-byte values followed by extra stray bytes, so a request can
    // end in a partial number.
    std::vector<uint8_t> body(numbers.size() * 4 + extra);
    if (!numbers.empty()) memcpy(body.data(), numbers.data(), numbers.size() * 4);
    // n starts at -1, so the size check below fails if the builder leaves the count unset.
    int n = -1;
    auto reply = BuildMapSourceListReply(dir_.string(), Serving(numbers), body.data(), body.size(), &n);
    if (count) *count = n;
    EXPECT_EQ(reply.size(), size_t(n) * sizeof(MapSourceDef));
    return reply;
  }
  static MapSourceDef Record(const std::vector<uint8_t>& reply, int i) {
    MapSourceDef def;
    memcpy(&def, reply.data() + size_t(i) * sizeof def, sizeof def);
    return def;
  }

  std::set<int32_t> switched_off_;
};

// Records follow request order. A number is looked up first in its plain directory and then in the
// zero-padded one, so 60 reads Plain and 50 is found only under 050. Map 7 has no file and gets an
// all-zero record. Map 70 keeps the mapID and name its incomplete definition gave, with version 0.
TEST_F(MapSourceReplyTest, RecordsInRequestOrderFromEitherDirectory) {
  WriteText("050/50.txt", Definition(50, "Fifty"));  // only the three-digit directory
  WriteText("205/205.txt", Definition(205, "Topo"));
  WriteText("60/60.txt", Definition(60, "Plain"));  // both: the plain one is read
  WriteText("060/60.txt", Definition(60, "Padded"));
  WriteText("070/70.txt", "<mapID>70</mapID><name>Partial</name>");  // incomplete
  int count = 0;
  auto reply = Reply({205, 50, 7, 60, 70}, 3, &count);  // a trailing partial number is ignored
  ASSERT_EQ(count, 5);
  EXPECT_STREQ(Record(reply, 0).name, "Topo");
  EXPECT_EQ(Record(reply, 1).mapID, 50);
  EXPECT_STREQ(Record(reply, 1).name, "Fifty");
  MapSourceDef zero{};
  MapSourceDef missing = Record(reply, 2);
  EXPECT_EQ(memcmp(&missing, &zero, sizeof zero), 0);
  EXPECT_STREQ(Record(reply, 3).name, "Plain");
  EXPECT_EQ(Record(reply, 4).mapID, 70);
  EXPECT_STREQ(Record(reply, 4).name, "Partial");
  EXPECT_EQ(Record(reply, 4).version, 0);
}

// Switching a map off in the table hides its file, but its slot stays in the reply as a zero
// record. An empty ServedMaps serves no map.
TEST_F(MapSourceReplyTest, ASwitchedOffMapGetsAZeroRecordWhateverIsOnDisk) {
  WriteText("205/205.txt", Definition(205, "Topo"));
  WriteText("206/206.txt", Definition(206, "Sea"));
  switched_off_ = {205};
  int count = 0;
  auto reply = Reply({205, 206}, 0, &count);
  ASSERT_EQ(count, 2) << "the answer keeps one record per number asked for";
  MapSourceDef zero{};
  MapSourceDef off = Record(reply, 0);
  EXPECT_EQ(memcmp(&off, &zero, sizeof zero), 0);
  EXPECT_STREQ(Record(reply, 1).name, "Sea");
  // A map the table does not list is not served either.
  const int32_t unlisted = 206;
  auto none = BuildMapSourceListReply(dir_.string(), ServedMaps(),
                                      reinterpret_cast<const uint8_t*>(&unlisted), sizeof unlisted, &count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(Record(none, 0).mapID, 0);
}

// Three stray bytes alone make no number, so the reply is empty. A request longer than
// kMaxMapSourceRequest is cut to that many records.
TEST_F(MapSourceReplyTest, EmptyAndOversizedRequests) {
  int count = -1;
  EXPECT_TRUE(Reply({}, 3, &count).empty());
  EXPECT_EQ(count, 0);
  std::vector<int32_t> many(kMaxMapSourceRequest + 10, 205);
  WriteText("205/205.txt", Definition(205, "Topo"));
  auto reply = Reply(many, 0, &count);
  EXPECT_EQ(count, kMaxMapSourceRequest);
  EXPECT_STREQ(Record(reply, kMaxMapSourceRequest - 1).name, "Topo");
}

}  // namespace
