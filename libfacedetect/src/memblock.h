// The detector's arena: one heap buffer handed out in 16-byte blocks by
// moving the top; giving a block back also gives back every later block.
#pragma once

#include <cstdint>

namespace fd {

struct Memblock {
  unsigned char* base;  // null when there is no buffer
  int32_t size;         // bytes of the buffer
  unsigned char* top;   // next free byte, 16-aligned
};

void Memblock_init(Memblock* mb);
// 0, or -2 "Out of memory." when the heap refuses.
int Memblock_create(Memblock* mb, int n);
void Memblock_release(Memblock* mb);
void Memblock_clear(Memblock* mb);
// 0, or -1 "Space not enough in memory block" (*out null).
int mbMalloc(Memblock* mb, void** out, int n, int zero);
// 0, or -1 "already freed" for a pointer that is not a live block.
int mbFree(Memblock* mb, void** p);

}  // namespace fd
