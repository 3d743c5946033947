// Checksum31: the first four bytes of the MD5 digest of the bytes,
// read as a little-endian number, with bit 31 cleared. Used for folder
// checksums and map source definition checksums. Safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

uint32_t Checksum31(const void* data, size_t length);
