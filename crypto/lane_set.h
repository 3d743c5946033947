// Which SIMD instruction set the lane code runs on this CPU.
//
// The lane code works on several independent buffers at once, one per lane:
// 16-bit lanes for the packet cipher, 32-bit lanes for MD5. The set is chosen
// at run time from what the CPU reports; the scalar set is always there and
// gives the same bytes.
#pragma once

enum class LaneSet { kScalar, kAvx2, kAvx512 };

// The widest set this CPU runs (AVX-512 needs its F and BW parts). Setting
// KMAP_LANES=scalar|avx2|avx512 in the environment caps it (for comparisons).
LaneSet BestLaneSet();
// Whether this CPU runs `set`.
bool LaneSetSupported(LaneSet set);
const char* LaneSetName(LaneSet set);
