/*
 * Serves blocks from one heap allocation by moving a top pointer, so taking and giving back cost
 * no heap call. Memblock_create must succeed before blocks are taken, and blocks must be released
 * in reverse order, as mbFree lowers the top past later ones.
 */
#include "libfacealign/src/memblock.h"

#include <cstring>

#include "face_common/heap.h"
#include "libfacealign/src/error.h"

namespace FA_NS {
namespace {

constexpr uintptr_t kRecordAlign = alignof(void*);

// 5 becomes 8; sizes above 0xfffffffc wrap to 0, which mbMalloc corrects.
unsigned roundUp4(unsigned size) { return (size + 3u) & ~3u; }

}  // namespace

void Memblock_init(Memblock* mb) {
  mb->base = nullptr;
  mb->size = 0;
  mb->top = nullptr;
}

int Memblock_create(Memblock* mb, unsigned size) {
  const unsigned len = roundUp4(size);
  auto* block = static_cast<unsigned char*>(fa::heapCalloc(len, 1));
  if (block == nullptr) {
    FA_REPORT(kErrNoMemory, "Memblock_create", "Out of memory.", "famemblock");
    return kErrNoMemory;
  }
  mb->base = block;
  mb->top = block;
  mb->size = static_cast<int32_t>(len);
  return kOk;
}

void Memblock_release(Memblock* mb) {
  mb->size = 0;
  mb->top = nullptr;
  fa::heapFree(mb->base);
  mb->base = nullptr;
}

int mbMalloc(Memblock* mb, void** out, unsigned size, int zero) {
  *out = nullptr;
  // Adds back the 2^32 lost in rounding, so a huge size fails the space check instead of passing
  // as 0.
  const uint64_t len = roundUp4(size) + (size > 0xfffffffcu ? 0x100000000ull : 0);
  const uint64_t used = static_cast<uint64_t>(mb->top - mb->base);
  if (used + len > static_cast<uint64_t>(mb->size)) {
    FA_REPORT(kErrFailed, "mbMalloc", "Space not enough in memory block", "famemblock");
    return kErrFailed;
  }
  *out = mb->top;
  if (zero != 0) std::memset(mb->top, 0, len);
  mb->top += len;
  return kOk;
}

int mbFree(Memblock* mb, void** inout) {
  if (inout == nullptr || *inout == nullptr) return kOk;
  auto* p = static_cast<unsigned char*>(*inout);
  // A block at the top itself counts as freed, which catches a second release of the last block.
  if (p < mb->base || p >= mb->top) {
    FA_REPORT(kErrFailed, "mbFree", "already freed", "famemblock");
    return kErrFailed;
  }
  mb->top = p;
  *inout = nullptr;
  return kOk;
}

int mbMallocRecord(Memblock* mb, void** out, unsigned size, int zero) {
  // With 8-byte pointers and the top 4 past a boundary, a 20-byte record takes 4 + 24 bytes and
  // ends on a boundary.
  const unsigned skip = (reinterpret_cast<uintptr_t>(mb->top) % kRecordAlign) != 0 ? 4u : 0u;
  void* block = nullptr;
  // Rounded to the boundary as well, so that the next record needs no skip
  // and each record's release gives back exactly what it took.
  const unsigned rounded = static_cast<unsigned>((uint64_t{size} + kRecordAlign - 1) & ~uint64_t{kRecordAlign - 1});
  const int rc = mbMalloc(mb, &block, rounded + skip, zero);
  *out = rc == kOk ? static_cast<unsigned char*>(block) + skip : nullptr;
  return rc;
}

}  // namespace FA_NS
