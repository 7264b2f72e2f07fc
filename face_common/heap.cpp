/*
 * Numbers allocation requests with one shared counter and refuses the request whose number matches
 * an armed target, which then disarms itself.
 */
#include "face_common/heap.h"

#include <atomic>
#include <cstdlib>

namespace FACE_HEAP_NS {
namespace {

std::atomic<long> g_count{0};
std::atomic<long> g_failAt{0};

}  // namespace

void* heapCalloc(size_t count, size_t size) {
  const long n = ++g_count;
  const long failAt = g_failAt.load();
  if (failAt != 0 && n == failAt) {
    g_failAt = 0;
    return nullptr;
  }
  return std::calloc(count, size);
}

void heapFree(void* p) { std::free(p); }

namespace heap_seam {

// The target is absolute: after 5 requests, n = 2 refuses the 7th.
void failAllocation(long n) { g_failAt = n == 0 ? 0 : g_count.load() + n; }

long allocationCount() { return g_count.load(); }

}  // namespace heap_seam

}  // namespace FACE_HEAP_NS
