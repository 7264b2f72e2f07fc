/*
 * Allocates a byte array and its owning DataBuffer, or returns null without leaking.
 */
#include "modem_log/src/runtime/data_buffer.h"

#include <new>

DataBuffer* alloc_data_buf(uint32_t size) {
  uint8_t* buf = new (std::nothrow) uint8_t[size];
  if (!buf) return nullptr;
  DataBuffer* db = new (std::nothrow) DataBuffer(buf, size);
  if (!db) delete[] buf;
  return db;
}
