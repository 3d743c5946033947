// Heap allocation wrappers. Every failure leaves one line in the diagnostic
// log, so callers only need to decide what to do with a null result.
#pragma once
#include <cstddef>

void* KmMalloc(size_t size);
// On failure the old block stays valid and still belongs to the caller.
void* KmRealloc(void* block, size_t size);
void* KmCalloc(size_t size);
// Releases a block from any of the three; null is ignored.
void KmFree(void* block);
