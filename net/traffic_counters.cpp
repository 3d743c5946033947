/*
 * Hands out one process-wide set of traffic counters, built on first call.
 */
#include "net/traffic_counters.h"

TrafficCounters& Traffic() {
  static TrafficCounters counters;
  return counters;
}
