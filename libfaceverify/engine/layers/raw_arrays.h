// Plain float32 arrays that some layer types keep in the model stream instead
// of weight records: from memory a view of the stream where the address
// suits a float and a copy where it does not, never past the stream's end;
// from a file an owned copy, with the type's message on a short read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libfaceverify/engine/mem_cursor.h"
#include "libfaceverify/engine/tensor.h"

namespace fv {

// w × h floats at the cursor. 0; −1 (cursor unmoved) for a size below 1, as
// the file form, or an array past the stream's end; −100 when a copy cannot
// be allocated.
inline int raw_floats_from_cursor(MemCursor& cursor, int64_t w, int64_t h, Tensor& out) {
  if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX) return -1;
  const uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  if (n > cursor.remaining() / 4) return -1;
  void* at = const_cast<unsigned char*>(cursor.pos);
  if (reinterpret_cast<uintptr_t>(at) % alignof(float) == 0) {
    out = Tensor(at, static_cast<int32_t>(w), static_cast<int32_t>(h), 1, ELEM_FLOAT32);
  } else {
    out.create(static_cast<int32_t>(w), static_cast<int32_t>(h), 1, ELEM_FLOAT32);
    if (out.empty()) return -100;
    std::memcpy(out.data, at, n * 4);
  }
  cursor.skip(n * 4);
  return 0;
}

// w × h floats from the file; message takes the number of floats read.
inline int raw_floats_from_file(FILE* file, int64_t w, int64_t h, Tensor& out, const char* message) {
  if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX) return -1;
  out.create(static_cast<int32_t>(w), static_cast<int32_t>(h), 1, ELEM_FLOAT32);
  if (out.empty()) return -100;
  const size_t n = out.total();
  const size_t got = std::fread(out.data, 4, n, file);
  if (got != n) {
    std::fprintf(stderr, message, static_cast<int>(got));
    return -1;
  }
  return 0;
}

}  // namespace fv
