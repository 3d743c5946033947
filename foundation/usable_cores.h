// The cores this process may run on: the CPUs in its affinity mask
// (sched_getaffinity), which taskset, cpusets and systemd's CPUAffinity
// narrow. Thread pools sized "one per core" use it, so a server pinned to
// one core does not run a thread per core of the machine.
//
// Thread rule: safe to call from any thread.
#pragma once

// At least 1.
int UsableCores();
