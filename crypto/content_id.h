// ContentId63: the first eight bytes of the MD5 digest of the bytes, read
// as a little-endian number, with bit 63 cleared. An attachment is stored
// and named under the content id of its file. Safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

int64_t ContentId63(const void* data, size_t length);
