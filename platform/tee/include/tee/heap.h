// The application's heap. The service and the chip code allocate through
// this pair only, so that tests can count allocations and make one fail.
#pragma once

#include <stddef.h>

namespace teeos {

void* heap_alloc(size_t size);
// Zero-filled; null when count * size overflows.
void* heap_calloc(size_t count, size_t size);
void heap_free(void* p);

// Test seam.
struct HeapStats {
  size_t allocations;  // calls of heap_alloc and heap_calloc, failed ones included
  size_t failed;
  size_t frees;        // calls of heap_free with a non-null pointer
};
HeapStats heap_stats();
// The n-th allocation from now (1 = the next one) returns null; 0 disarms.
void heap_fail_nth(size_t n);

}  // namespace teeos
