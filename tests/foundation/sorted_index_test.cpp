/*
 * Tests SortedIndex, which holds fixed-size records looked up by their int64 key, under both
 * position widths. The parameterised test inserts keys that span negative values, 32-bit
 * boundaries and the int64 maximum. It then checks uniqueness, lookup, removal, and that records
 * stay in insertion order with gaps closed. The second test shows 16-bit positions stop at 65536
 * records and 32-bit positions go past that.
 */
#include "foundation/sorted_index.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Rec {
  int64_t key;
  int32_t value;
  int32_t pad;
};

Rec Make(int64_t key, int32_t value) {
  return Rec{key, value, 0};
}

class SortedIndexTest : public ::testing::TestWithParam<SortedIndex::PositionWidth> {};

TEST_P(SortedIndexTest, InsertFindRemoveKeepOrder) {
  SortedIndex index(sizeof(Rec), 3, GetParam());
  // Keys on both sides of zero and of the 32-bit limits catch comparisons that truncate or treat
  // keys as unsigned.
  const int64_t keys[] = {50, -7, 0x100000000LL, -0x100000000LL, 3, 0x7FFFFFFFFFFFFFFFLL, -1};
  for (int i = 0; i < 7; ++i) {
    Rec r = Make(keys[i], i);
    EXPECT_TRUE(index.Insert(&r));
  }
  Rec dup = Make(3, 99);
  EXPECT_FALSE(index.Insert(&dup));  // keys are unique
  EXPECT_EQ(index.Count(), 7u);
  for (int i = 0; i < 7; ++i) {
    auto* found = static_cast<Rec*>(index.Find(keys[i]));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value, i);
  }
  EXPECT_EQ(index.Find(4), nullptr);

  EXPECT_TRUE(index.Remove(-7));
  EXPECT_FALSE(index.Remove(-7));
  EXPECT_EQ(index.Find(-7), nullptr);
  // Records behind the removed one moved up; their lookups still work.
  for (int i : {0, 2, 3, 4, 5, 6}) EXPECT_EQ(static_cast<Rec*>(index.Find(keys[i]))->value, i);
  // Slot 1 held key -7. After its removal, the record inserted third (value 2) sits there.
  EXPECT_EQ(static_cast<Rec*>(index.RecordAt(1))->value, 2);  // insertion order, gap closed

  for (int i : {0, 2, 3, 4, 5, 6}) EXPECT_TRUE(index.Remove(keys[i]));
  EXPECT_EQ(index.Count(), 0u);
  EXPECT_EQ(index.Capacity(), 0u);  // the last removal releases the arrays
}

INSTANTIATE_TEST_SUITE_P(Widths, SortedIndexTest,
                         ::testing::Values(SortedIndex::PositionWidth::k16, SortedIndex::PositionWidth::k32));

TEST(SortedIndex, SixteenBitPositionsHoldAtMost65536) {
  SortedIndex index(sizeof(Rec), 4096, SortedIndex::PositionWidth::k16);
  for (int i = 0; i < 65536; ++i) {
    // Key 65536 - i runs from 65536 at i = 0 down to 1 at i = 65535, hence Find(1) gives value
    // 65535.
    Rec r = Make(65536 - i, i);  // descending keys insert at the front each time
    ASSERT_TRUE(index.Insert(&r)) << i;
  }
  Rec extra = Make(-1, 0);
  // 65536 records use every 16-bit position, so a 65537th insert is refused.
  EXPECT_FALSE(index.Insert(&extra));
  EXPECT_EQ(static_cast<Rec*>(index.Find(1))->value, 65535);
  EXPECT_EQ(static_cast<Rec*>(index.Find(65536))->value, 0);

  SortedIndex wide(sizeof(Rec), 4096, SortedIndex::PositionWidth::k32);
  // 70000 records pass the 16-bit limit, showing the wider positions lift it.
  for (int i = 0; i < 70000; ++i) {
    Rec r = Make(i, i);
    ASSERT_TRUE(wide.Insert(&r));
  }
  EXPECT_EQ(static_cast<Rec*>(wide.Find(69999))->value, 69999);
  wide.Clear();
  EXPECT_EQ(wide.Count(), 0u);
}

}  // namespace
