/*
 * Thin wrappers over the C heap that log one error line for each failed allocation, with realloc
 * tagged 1, and zero the block in KmCalloc.
 */
#include "foundation/alloc.h"

#include <cstdlib>
#include <cstring>

#include "foundation/diag_log.h"

void* KmMalloc(size_t size) {
  void* block = std::malloc(size);
  if (!block) WriteLog(kLogError, "MemAllocError,size=%d,relloc=%d\n", static_cast<int>(size), 0);
  return block;
}

void* KmRealloc(void* block, size_t size) {
  void* grown = std::realloc(block, size);
  if (!grown) WriteLog(kLogError, "MemAllocError,size=%d,relloc=%d\n", static_cast<int>(size), 1);
  return grown;
}

void* KmCalloc(size_t size) {
  void* block = KmMalloc(size);
  if (block) std::memset(block, 0, size);
  return block;
}

void KmFree(void* block) {
  std::free(block);
}
