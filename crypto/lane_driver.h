// The scheduling of a lane driver over a fixed list of jobs (md5_lanes.cpp).
// Internal to the crypto library.
//
// A driver runs a kernel of L lanes over a list of jobs, one job per lane,
// a number of blocks at a time: as many as the busy lane with the fewest
// blocks left has (at most `max_steps`), so no lane runs past its job. A
// lane whose job ends has its rest finished by the scalar code and takes
// the next job; once fewer than `min_busy` lanes are busy, the scalar code,
// which is then faster than a kernel carrying idle lanes, finishes the rest.
//
// `Derived` supplies, for lane l: Refill(l) (the next job or none, with
// lanes_[l] set), Kernel(steps) (one call over all lanes) and
// FinishScalar(l) (the rest of the job, then the lane is emptied).
// `Lane` has the fields job (null when idle), block and blocks.
#pragma once
#include <algorithm>
#include <cstddef>

template <class Derived, class Lane, int L>
class LaneDriver {
 protected:
  void RunLanes(int max_steps, int min_busy) {
    auto& d = static_cast<Derived&>(*this);
    for (int l = 0; l < L; ++l) d.Refill(l);
    while (Busy() >= min_busy) {
      size_t steps = size_t(max_steps);
      for (const Lane& lane : lanes_)
        if (lane.job) steps = std::min(steps, lane.blocks - lane.block);
      d.Kernel(int(steps));
      for (int l = 0; l < L; ++l) {
        Lane& lane = lanes_[l];
        if (!lane.job || (lane.block += steps) < lane.blocks) continue;
        d.FinishScalar(l);
        d.Refill(l);
      }
    }
    for (int l = 0; l < L; ++l)
      if (lanes_[l].job) d.FinishScalar(l);
  }

  int Busy() const {
    int n = 0;
    for (const Lane& lane : lanes_) n += lane.job != nullptr;
    return n;
  }

  Lane lanes_[L];
};
