// Counts the bytes that operator new hands out between Start and Stop, for
// tests that bound what a decode allocates. Replaces the global operator new
// of the test binary; counting is off unless started.
#pragma once
#include <cstddef>

namespace codec::testing {

void StartCountingAllocations();
// The bytes allocated since StartCountingAllocations.
size_t StopCountingAllocations();

}  // namespace codec::testing
