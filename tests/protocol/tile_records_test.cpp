// The request and reply bodies of the tile commands 281/282 and 711/712.
#include "protocol/tile_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Fills bytes 16 to 35 of the body with their own offsets (16 to 35), so a test can see whether
// those bytes are echoed unchanged. The four numbers go through MakeTileRequest711.
std::vector<uint8_t> Body711(int32_t x, int32_t y, int32_t z, int32_t map_number) {
  std::vector<uint8_t> echo;
  for (int i = 16; i < 36; ++i) echo.push_back(uint8_t(i));
  return MakeTileRequest711(x, y, z, map_number, echo);
}

TEST(TileRequest711, FieldsAsTheClientWroteThem) {
  // Includes -7 to show that the map number is read back as a signed 32-bit value.
  for (int32_t map_number : {101, 100, 10, 205, -7}) {
    auto body = Body711(-3, 70000, 17, map_number);
    ASSERT_EQ(body.size(), kTileRequest711Size);
    EXPECT_EQ(body[16], 16);
    EXPECT_EQ(body[35], 35);
    TileRequest r = ParseTileRequest711(body.data(), body.size());
    EXPECT_FALSE(r.elevation);
    EXPECT_EQ(r.x, -3);
    EXPECT_EQ(r.y, 70000);
    EXPECT_EQ(r.z, 17);
    EXPECT_EQ(r.map_number, map_number);
  }
}

TEST(TileRequest711, ReplyLayoutWithAndWithoutTile) {
  auto body = Body711(1, 2, 3, 101);
  TileRequest r = ParseTileRequest711(body.data(), body.size());
  const uint8_t tile[5] = {9, 8, 7, 6, 5};
  // The 712 reply starts with request bytes 0 to 15. Bytes 16 to 19 hold the tile length,
  // little-endian. Then come request bytes 20 to 35, then the tile. That gives 36 + 5 = 41 bytes.
  auto reply = BuildTileReply712(r, tile, 5);
  ASSERT_EQ(reply.size(), 41u);
  EXPECT_EQ(memcmp(reply.data(), body.data(), 16), 0);
  EXPECT_EQ(reply[16] | reply[17] << 8 | reply[18] << 16 | reply[19] << 24, 5);
  EXPECT_EQ(memcmp(reply.data() + 20, body.data() + 20, 16), 0);
  EXPECT_EQ(memcmp(reply.data() + 36, tile, 5), 0);

  for (int no_tile : {0, -1, -2}) {
    // Length 0 still passes the tile pointer, and -1 and -2 pass null. Each case gives the bare 36
    // bytes with a zero length field.
    reply = BuildTileReply712(r, no_tile ? nullptr : tile, no_tile);
    ASSERT_EQ(reply.size(), 36u);
    EXPECT_EQ(reply[16] | reply[17] | reply[18] | reply[19], 0);
  }
}

TEST(TileRequest711, ShortBodyReadsAsZeroPadded) {
  auto body = Body711(4, 5, 6, 0x10065);
  // Bytes 14 and 15 hold the high half of the map number, so cutting there drops 0x10000.
  TileRequest r = ParseTileRequest711(body.data(), 14);  // the map number keeps its low half: 101
  EXPECT_EQ(r.x, 4);
  EXPECT_EQ(r.map_number, 101);
  auto reply = BuildTileReply712(r, nullptr, 0);
  ASSERT_EQ(reply.size(), 36u);
  // The reply echoes the zero-padded parsed body, not the caller's full buffer. The cut bytes come
  // back as zero.
  EXPECT_EQ(reply[14] | reply[15], 0);
  for (int i = 20; i < 36; ++i) EXPECT_EQ(reply[size_t(i)], 0);
  r = ParseTileRequest711(nullptr, 0);
  EXPECT_EQ(r.x | r.y | r.z | r.map_number, 0);
}

TEST(TileRequest281, ShortFormFieldsSelectorAndReply) {
  // The 281 body holds a 16-bit Y at offset 0 and a 16-bit X at offset 2. Z is a 32-bit value at
  // 4, the selector is at 8, and bytes 12 to 15 are echoed.
  uint8_t body[16] = {0x34, 0x12, 0x78, 0x56};  // Y 0x1234, X 0x5678
  int32_t z = 11;
  memcpy(body + 4, &z, 4);
  memset(body + 12, 0x77, 4);  // not used, but echoed
  for (int32_t selector : {0, 1, -5}) {
    memcpy(body + 8, &selector, 4);
    std::vector<uint8_t> made = MakeTileRequest281(0x5678, 0x1234, 11, selector);
    ASSERT_EQ(made.size(), kTileRequest281Size);
    // Only 12 bytes are compared because MakeTileRequest281 does not write the 0x77 filler.
    EXPECT_EQ(memcmp(made.data(), body, 12), 0);
    TileRequest r = ParseTileRequest281(body, sizeof body);
    EXPECT_TRUE(r.elevation);
    EXPECT_EQ(r.y, 0x1234);
    EXPECT_EQ(r.x, 0x5678);
    EXPECT_EQ(r.z, 11);
    EXPECT_EQ(r.elevation_source, selector);
  }
  TileRequest r = ParseTileRequest281(body, sizeof body);
  const uint8_t tile[3] = {1, 2, 3};
  // Unlike 712, the 282 reply has no length field. It is the 16 request bytes followed by the
  // tile: 16 + 3 = 19.
  auto reply = BuildTileReply282(r, tile, 3);
  ASSERT_EQ(reply.size(), 19u);
  EXPECT_EQ(memcmp(reply.data(), body, 16), 0);
  EXPECT_EQ(memcmp(reply.data() + 16, tile, 3), 0);
  EXPECT_EQ(BuildTileReply282(r, nullptr, 0).size(), 16u);
  // Z's low half (11) survives in bytes 4 and 5. The selector at 8 lies wholly outside, so it
  // reads as 0.
  r = ParseTileRequest281(body, 6);  // Z cut: its high half reads as zero
  EXPECT_EQ(r.z, 11);
  EXPECT_EQ(r.elevation_source, 0);
}

}  // namespace
