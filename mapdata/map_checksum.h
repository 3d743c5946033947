// The 31-bit checksum that tells clients whether a map source definition
// changed: the first 4 bytes of the MD5 digest as a little-endian number with
// bit 31 cleared. Named for this layer so that it never clashes with another
// layer's helper of the same rule.
#pragma once
#include <cstddef>
#include <cstdint>

uint32_t MapChecksum31(const void* data, size_t length);
