#include "smart_amp/src/algorithm/memory.h"

#include <stdlib.h>

namespace smart_amp {
namespace {
// The caller serialises calls on a handle; the seam is for single-threaded tests.
int g_allocations = 0;
int g_live = 0;
int g_fail_at = 0;
}  // namespace

void* isc_alloc(size_t size) {
  ++g_allocations;
  if (g_fail_at > 0 && --g_fail_at == 0) return nullptr;
  void* p = calloc(1, size);
  if (p) ++g_live;
  return p;
}

void isc_free(void* p) {
  if (!p) return;
  --g_live;
  free(p);
}

namespace memory_seam {
void fail_allocation(int n) { g_fail_at = n; }
int allocations() { return g_allocations; }
int live_blocks() { return g_live; }
void reset() {
  g_allocations = 0;
  g_fail_at = 0;
}
}  // namespace memory_seam

}  // namespace smart_amp
