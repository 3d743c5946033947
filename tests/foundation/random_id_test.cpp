// The 63-bit random ids: never negative, never repeated in a run.
#include "crypto/random_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace {

TEST(RandomId, NeverNegativeAndChanging) {
  uint8_t seed[4] = {1, 2, 3, 4};
  MixRandomPool(seed);
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    int64_t id = NextRandomId();
    EXPECT_GE(id, 0);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
