// The per-handle arena: one heap block, taken from by moving the top up in
// 4-byte steps and given back by moving it down (the last block taken is
// the first given back).
#pragma once

#include <cstdint>

#include "libfacealign/src/build.h"

namespace FA_NS {

struct Memblock {
  unsigned char* base;
  int32_t size;  // bytes, a multiple of 4
  unsigned char* top;
};

void Memblock_init(Memblock* mb);
// Size rounded up to 4, zero-filled. 0, or -2 "Out of memory.".
int Memblock_create(Memblock* mb, unsigned size);
void Memblock_release(Memblock* mb);
// *out := a block of size rounded up to 4, zero-filled when zero != 0.
// 0, or -1 "Space not enough in memory block" with *out null.
int mbMalloc(Memblock* mb, void** out, unsigned size, int zero);
// Gives back *inout and every later block; *inout := null. 0 for a null
// pointer or block; -1 "already freed" for an address outside the taken
// part (nothing changes).
int mbFree(Memblock* mb, void** inout);

// A block that starts with a record holding pointers: it skips the 4 bytes
// that put the record on a pointer boundary when the top is not on one,
// and ends on a boundary, so that records taken one after another never
// skip. Releasing the record (mbFree) leaves skipped bytes below it taken;
// they go back with the block before them, and every call of the library
// returns the top to where it found it.
int mbMallocRecord(Memblock* mb, void** out, unsigned size, int zero);

}  // namespace FA_NS
