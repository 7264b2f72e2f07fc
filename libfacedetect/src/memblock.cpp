/*
 * Runs a stack-like arena over a single heap buffer. mbMalloc hands out memory by raising the top
 * and mbFree takes it back by lowering the top to the given block, so no per-block bookkeeping
 * exists. Memblock_create must succeed before anything can be allocated.
 */
#include "libfacedetect/src/memblock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "face_common/heap.h"
#include "libfacedetect/src/report.h"

namespace fd {
namespace {

constexpr const char* kModule = "libfacedetect/src/memblock";
constexpr int kLineOutOfMemory = 54;
constexpr int kLineNoSpace = 124;
constexpr int kLineAlreadyFreed = 157;

unsigned char* align16(unsigned char* p) {
  auto v = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<unsigned char*>((v + 15) & ~static_cast<uintptr_t>(15));
}

}  // namespace

void Memblock_init(Memblock* mb) {
  mb->base = nullptr;
  mb->size = 0;
  mb->top = nullptr;
}

// The size is n rounded up to 16 plus 16 spare bytes for aligning the base: 100 gives 128.
int Memblock_create(Memblock* mb, int n) {
  // 64-bit so that a request near 2^31 is refused rather than wrapped.
  int64_t size = (static_cast<int64_t>(n) + 31) & ~static_cast<int64_t>(15);
  Memblock_init(mb);
  void* buf = (size > 0 && size <= INT32_MAX) ? heapCalloc(1, static_cast<size_t>(size)) : nullptr;
  if (buf == nullptr) {
    return report(FACE_ERR_NO_MEMORY, "Memblock_create", "Out of memory.", kModule, kLineOutOfMemory);
  }
  mb->base = static_cast<unsigned char*>(buf);
  mb->size = static_cast<int32_t>(size);
  mb->top = align16(mb->base);
  return FACE_OK;
}

void Memblock_release(Memblock* mb) {
  heapFree(mb->base);
  Memblock_init(mb);
}

// Drops every block at once but keeps the buffer and its contents, so reused memory is not zero
// unless requested.
void Memblock_clear(Memblock* mb) { mb->top = mb->base != nullptr ? align16(mb->base) : nullptr; }

int mbMalloc(Memblock* mb, void** out, int n, int zero) {
  *out = nullptr;
  // A request of 20 takes 32 bytes, which keeps the top 16-aligned for the next block.
  int64_t rounded = (static_cast<int64_t>(n) + 15) & ~static_cast<int64_t>(15);
  int64_t used = mb->base != nullptr ? mb->top - mb->base : 0;
  if (n < 0 || mb->base == nullptr || static_cast<int64_t>(mb->size) < used + rounded) {
    return report(FACE_ERR_FAILED, "mbMalloc", "Space not enough in memory block", kModule, kLineNoSpace);
  }
  *out = mb->top;
  if (zero != 0) std::memset(mb->top, 0, static_cast<size_t>(rounded));
  mb->top += rounded;
  return FACE_OK;
}

// Freeing the first of three blocks drops all three; the other two pointers then lie above the top
// and are refused. Null is accepted and does nothing.
int mbFree(Memblock* mb, void** p) {
  if (p == nullptr || *p == nullptr) return FACE_OK;
  auto* block = static_cast<unsigned char*>(*p);
  if (mb->base == nullptr || block < mb->base || block >= mb->top) {
    return report(FACE_ERR_FAILED, "mbFree", "already freed", kModule, kLineAlreadyFreed);
  }
  mb->top = block;
  *p = nullptr;
  return FACE_OK;
}

}  // namespace fd
