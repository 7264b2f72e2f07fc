// Parameter readers shared by the layer types whose parameters are a short
// list of 32-bit values: the text form reads them with one fscanf and names
// the type when values are missing; the binary form keeps what arrives; the
// memory form refuses to read past its stream.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "libfaceverify/engine/mem_cursor.h"
#include "libfaceverify/engine/param_reader.h"

namespace fv {

// One fscanf of count values; −1 after "<type> load_param failed %d" when
// fewer convert.
inline int scan_layer_params(FILE* file, const char* type, int count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vfscanf(file, format, args);
  va_end(args);
  if (n != count) {
    std::fprintf(stderr, "%s load_param failed %d\n", type, n);
    return -1;
  }
  return 0;
}

// Each field is a 4-byte int32 or float, filled from consecutive words. The
// file form is not checked: fields whose word is missing keep their value.
inline int read_layer_params(FILE* file, std::initializer_list<void*> fields) {
  for (void* f : fields) {
    uint32_t word;
    if (!read_words(file, &word, 1)) break;
    std::memcpy(f, &word, 4);
  }
  return 0;
}

// The memory form: −1, nothing changed and the cursor unmoved, when the
// stream holds fewer words than fields.
inline int read_layer_params(MemCursor& cursor, std::initializer_list<void*> fields) {
  if (fields.size() > cursor.remaining() / 4) return -1;
  for (void* f : fields) cursor.take(f, 4);
  return 0;
}

}  // namespace fv
