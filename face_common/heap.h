// The heap allocations of a face library's handles (the handle object and
// its arena buffers). They pass through here so that a test can count them
// and make the n-th one fail; in normal use this is calloc and free.
// Each library's copy lives in its own namespace, as the rest of the kit.
#pragma once

#include <cstddef>

#if defined(FACE_KIT_DETECT)
#define FACE_HEAP_NS fd
#elif defined(FACE_KIT_ALIGN)
#define FACE_HEAP_NS fa
#elif defined(FACE_KIT_ATTR)
#define FACE_HEAP_NS far_heap
#elif defined(FACE_KIT_VERIFY)
#define FACE_HEAP_NS fv_heap
#else
#error "define exactly one of FACE_KIT_VERIFY, FACE_KIT_DETECT, FACE_KIT_ALIGN, FACE_KIT_ATTR"
#endif

namespace FACE_HEAP_NS {

// Zero-filled, as calloc; null when the heap (or the test) refuses.
void* heapCalloc(size_t count, size_t size);
void heapFree(void* p);

namespace heap_seam {
// The n-th allocation from now fails (1: the next one); 0 fails none.
void failAllocation(long n);
// Allocations asked for so far, failed ones included.
long allocationCount();
}  // namespace heap_seam

}  // namespace FACE_HEAP_NS
