/*
 * Counts the CPUs in the affinity mask, falling back to hardware_concurrency, and never returns
 * less than 1.
 */
#include "foundation/usable_cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1, int(std::thread::hardware_concurrency()));
}
