/*
 * Wraps the C allocator with counters and a way to make one chosen allocation fail. Both
 * allocating calls meet in one helper, which counts the attempt before it consults the countdown;
 * reset zeroes the counters and disarms it.
 */
#include <tee/heap.h>

#include <stdlib.h>

#include <atomic>

#include <tee/reset.h>

namespace teeos {

namespace {

std::atomic<size_t> g_allocations{0};
std::atomic<size_t> g_failed{0};
std::atomic<size_t> g_frees{0};
// Counts down to the allocation that fails; 0 when disarmed.
std::atomic<size_t> g_fail_countdown{0};

// After heap_fail_nth(3) the counter goes 3, 2, 1, and the call that takes it from 1 to 0 fails.
// The compare-exchange lets just one thread claim each step.
bool take_failure() {
  size_t c = g_fail_countdown.load();
  while (c != 0) {
    if (g_fail_countdown.compare_exchange_weak(c, c - 1)) return c == 1;
  }
  return false;
}

void* allocate(size_t size, bool zero) {
  g_allocations.fetch_add(1);
  if (take_failure()) {
    g_failed.fetch_add(1);
    return nullptr;
  }
  // malloc(0) may return null, which callers would take for a failure.
  if (size == 0) size = 1;
  void* p = zero ? calloc(1, size) : malloc(size);
  if (!p) g_failed.fetch_add(1);
  return p;
}

void reset_heap() {
  g_allocations.store(0);
  g_failed.store(0);
  g_frees.store(0);
  g_fail_countdown.store(0);
}

[[maybe_unused]] const bool g_registered = register_reset(&reset_heap);

}  // namespace

void* heap_alloc(size_t size) { return allocate(size, false); }

void* heap_calloc(size_t count, size_t size) {
  // The division detects a product that would wrap. This failure is counted but doesn't advance
  // the countdown.
  if (size && count > static_cast<size_t>(-1) / size) {
    g_allocations.fetch_add(1);
    g_failed.fetch_add(1);
    return nullptr;
  }
  return allocate(count * size, true);
}

void heap_free(void* p) {
  if (!p) return;
  g_frees.fetch_add(1);
  free(p);
}

HeapStats heap_stats() { return HeapStats{g_allocations.load(), g_failed.load(), g_frees.load()}; }

void heap_fail_nth(size_t n) { g_fail_countdown.store(n); }

}  // namespace teeos
