// The library's one pair of allocation functions, with a test seam that
// counts allocations and can make the n-th one fail.
#pragma once

#include <stddef.h>

namespace smart_amp {

// Zeroed memory, or null.
void* isc_alloc(size_t size);
void isc_free(void* p);

namespace memory_seam {
// From now on the n-th allocation (1 = the next) fails; 0 turns failures off.
void fail_allocation(int n);
// Allocations made since the last reset, and blocks not yet freed.
int allocations();
int live_blocks();
void reset();
}  // namespace memory_seam

}  // namespace smart_amp
