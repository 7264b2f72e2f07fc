// The per-handle arena: one zero-filled buffer, blocks taken by moving the
// top up and given back by moving it down to a block's start.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "face_common/face_kit.h"
#if defined(FACE_KIT_ATTR)
#include "face_common/heap.h"
#endif

namespace {

const char kFile[] = "face_common/memblock.cpp";

// n rounded up to a multiple of 4, or −1 when it is negative or overflows.
int64_t round4(int64_t n) {
  if (n < 0 || n > INT32_MAX - 3) return -1;
  return (n + 3) & ~int64_t{3};
}

}  // namespace

void FACE_KIT_NAME(Memblock_init)(Memblock* mb) {
  mb->base = nullptr;
  mb->size = 0;
  mb->top = nullptr;
}

int FACE_KIT_NAME(Memblock_create)(Memblock* mb, int n) {
  const int64_t size = round4(n);
  mb->size = size < 0 ? 0 : static_cast<int32_t>(size);
#if defined(FACE_KIT_ATTR)
  // The attribute library's arenas come through the heap seam, so that a test
  // can refuse them.
  mb->base = size < 0 ? nullptr : static_cast<unsigned char*>(FACE_HEAP_NS::heapCalloc(size == 0 ? 1 : size, 1));
#else
  mb->base = size < 0 ? nullptr : static_cast<unsigned char*>(std::calloc(size == 0 ? 1 : size, 1));
#endif
  mb->top = mb->base;
  if (mb->base == nullptr) {
#if !defined(FACE_KIT_ATTR)
    fdError(FACE_ERR_NO_MEMORY, "Memblock_create", "Out of memory.", kFile, __LINE__);
#endif
    return FACE_ERR_NO_MEMORY;
  }
  return FACE_OK;
}

void FACE_KIT_NAME(Memblock_release)(Memblock* mb) {
  mb->size = 0;
  mb->top = nullptr;
#if defined(FACE_KIT_ATTR)
  FACE_HEAP_NS::heapFree(mb->base);
#else
  std::free(mb->base);
#endif
  mb->base = nullptr;
}

void FACE_KIT_NAME(Memblock_clear)(Memblock* mb) { mb->top = mb->base; }

namespace {

// The block, or null when m bytes do not fit above the top.
unsigned char* take(Memblock* mb, int64_t m) {
  if (m < 0 || (mb->top - mb->base) + m > int64_t{mb->size}) return nullptr;
  unsigned char* block = mb->top;
  mb->top += m;
  return block;
}

bool in_use(const Memblock* mb, const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return mb->base != nullptr && b >= mb->base && b < mb->top;
}

}  // namespace

#if defined(FACE_KIT_ATTR)

int _FAR_mbCalloc(Memblock* mb, void** out, unsigned n) {
  *out = nullptr;
  const int64_t m = n > static_cast<unsigned>(INT32_MAX) ? -1 : round4(n);
  unsigned char* block = take(mb, m);
  if (block == nullptr) return FACE_ERR_FAILED;
  if (m > 0) std::memset(block, 0, static_cast<size_t>(m));
  *out = block;
  return FACE_OK;
}

int _FAR_mbFree(Memblock* mb, void** p) {
  if (p == nullptr || *p == nullptr || !in_use(mb, *p)) return FACE_OK;
  mb->top = static_cast<unsigned char*>(*p);
  *p = nullptr;
  return FACE_OK;
}

#else

int mbCalloc(Memblock* mb, void** out, int n) {
  *out = nullptr;
  unsigned char* block = take(mb, round4(n));
  if (block == nullptr) {
    fdError(FACE_ERR_FAILED, "mbCalloc", "Space not enough in memory block", kFile, __LINE__);
    return FACE_ERR_FAILED;
  }
  *out = block;
  return FACE_OK;
}

int mbFree(Memblock* mb, void** p) {
  if (p == nullptr || *p == nullptr) return FACE_OK;
  if (!in_use(mb, *p)) {
    fdError(FACE_ERR_FAILED, "mbFree", "already freed", kFile, __LINE__);
    return FACE_ERR_FAILED;
  }
  mb->top = static_cast<unsigned char*>(*p);
  *p = nullptr;
  return FACE_OK;
}

#endif
