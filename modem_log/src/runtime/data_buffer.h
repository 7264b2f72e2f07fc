// The unit in which bytes read from a device travel through the daemon.
#pragma once

#include <stdint.h>

struct DataBuffer {
  uint8_t* buffer = nullptr;  // owned
  uint32_t buf_size = 0;
  uint32_t data_start = 0;  // offset of the first valid byte
  uint32_t data_len = 0;
  // -1 appends to the current file; 0 or more overwrites at that offset.
  int32_t dst_offset = -1;

  DataBuffer() = default;
  // Takes ownership of buf, which must come from new[].
  DataBuffer(uint8_t* buf, uint32_t size, uint32_t start = 0, uint32_t len = 0, int32_t offset = -1)
      : buffer(buf), buf_size(size), data_start(start), data_len(len), dst_offset(offset) {}
  ~DataBuffer() { delete[] buffer; }
  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;

  // Room left behind the data held.
  uint32_t free_space() const { return buf_size - data_start - data_len; }
};

// A buffer of size bytes, empty, appending; null when memory is short.
DataBuffer* alloc_data_buf(uint32_t size);
