// The two bump pools over the caller's buffers: pool 0 (internal) holds the
// records, pool 1 (extra) every frame, pixel and coefficient area. Nothing
// is ever given back.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

// Makes a caller buffer pool 0 or 1 (used 0, whole buffer zero-filled).
// Returns 0.
int32_t Mp4Enc_InitMem(Mp4EncContext* ctx, const Mp4EncBuffer* buffer, int32_t pool);

// Takes size bytes at the given alignment (a power of two) from a pool;
// logs the failure and returns null when the pool cannot hold them (a
// request of 0 bytes included).
void* Mp4Enc_MemAlloc(Mp4EncContext* ctx, uint32_t size, uint32_t alignment, int32_t pool);

// A record of type T from a pool, aligned as T needs.
template <typename T>
T* Mp4Enc_NewRecord(Mp4EncContext* ctx, int32_t pool) {
  return static_cast<T*>(Mp4Enc_MemAlloc(ctx, sizeof(T), alignof(T), pool));
}
