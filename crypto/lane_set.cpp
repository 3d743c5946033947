/*
 * Tells which lane sets the CPU runs, picks the widest once and names each. Detect ranks the sets
 * through LaneSetSupported and then applies the KMAP_LANES cap. BestLaneSet keeps the first
 * answer, so later changes to the environment are ignored.
 */
#include "crypto/lane_set.h"

#include <cstdlib>
#include <cstring>

bool LaneSetSupported(LaneSet set) {
  switch (set) {
    case LaneSet::kScalar:
      return true;
    case LaneSet::kAvx2:
      return __builtin_cpu_supports("avx2");
    case LaneSet::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }
  return false;
}

namespace {

LaneSet Detect() {
  LaneSet best = LaneSetSupported(LaneSet::kAvx512) ? LaneSet::kAvx512
                 : LaneSetSupported(LaneSet::kAvx2) ? LaneSet::kAvx2
                                                    : LaneSet::kScalar;
  const char* cap = getenv("KMAP_LANES");
  if (!cap) return best;
  LaneSet wanted = strcmp(cap, "scalar") == 0 ? LaneSet::kScalar
                   : strcmp(cap, "avx2") == 0 ? LaneSet::kAvx2
                                              : LaneSet::kAvx512;
  // The enum's order is its rank, so the narrower of the two wins; an unknown cap string reads as
  // avx512 and lowers nothing.
  return int(wanted) < int(best) ? wanted : best;
}

}  // namespace

LaneSet BestLaneSet() {
  static const LaneSet best = Detect();
  return best;
}

const char* LaneSetName(LaneSet set) {
  switch (set) {
    case LaneSet::kScalar:
      return "scalar";
    case LaneSet::kAvx2:
      return "avx2";
    case LaneSet::kAvx512:
      return "avx512";
  }
  return "?";
}
