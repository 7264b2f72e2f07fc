/*
 * Serves aligned blocks from two caller-supplied buffers by moving a used mark forward.
 * Mp4Enc_InitMem must set up a pool before Mp4Enc_MemAlloc draws on it. Setting it up again
 * restarts the mark and clears the buffer, so earlier blocks would be handed out anew.
 */
#include "mpeg4_encoder/src/mem_pool.h"

#include <string.h>

#include "mpeg4_encoder/src/osal_log.h"

namespace {

Mp4EncMemPool* pool_of(Mp4EncContext* ctx, int32_t pool) {
  return pool == MP4ENC_POOL_INTERNAL ? &ctx->internal_pool : &ctx->extra_pool;
}

}  // namespace

int32_t Mp4Enc_InitMem(Mp4EncContext* ctx, const Mp4EncBuffer* buffer, int32_t pool) {
  Mp4EncMemPool* p = pool_of(ctx, pool);
  p->used = 0;
  p->total = buffer->size;
  p->base = buffer->addr;
  memset(p->base, 0, p->total);
  return 0;
}

void* Mp4Enc_MemAlloc(Mp4EncContext* ctx, uint32_t size, uint32_t alignment, int32_t pool) {
  Mp4EncMemPool* p = pool_of(ctx, pool);
  const uintptr_t top = reinterpret_cast<uintptr_t>(p->base) + p->used;
  // Rounds top up to the alignment: 0x1009 at 16 gives 0x1010, and the 7 bytes skipped count
  // towards need.
  const uintptr_t start = (top + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
  const uint64_t need = (start - top) + static_cast<uint64_t>(size);
  // need - 1 wraps for a request of nothing, which therefore fails.
  if (need - 1 < static_cast<uint64_t>(p->total - p->used)) {
    p->used += static_cast<uint32_t>(need);
    return reinterpret_cast<void*>(start);
  }
  OSAL_Log(MP4ENC_LOG_ERROR, "failed, total_size:%d, used_size: %d, need_size:%d, type: %d\n",
           static_cast<int>(p->total), static_cast<int>(p->used), static_cast<int>(need), pool);
  return nullptr;
}
