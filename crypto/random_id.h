// Random 63-bit identifiers from an MD5-mixed 32-byte pool. Thread-safe.
#pragma once
#include <cstdint>

// Replaces pool bytes 0-15 by the MD5 digest of the four given bytes.
void MixRandomPool(const uint8_t seed[4]);

// Draws the next id; never negative, and consecutive calls differ.
int64_t NextRandomId();
