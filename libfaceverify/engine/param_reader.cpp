#include "libfaceverify/engine/param_reader.h"

namespace fv {

bool read_words(FILE* file, void* out, size_t n) {
  return std::fread(out, 4, n, file) == n;
}

bool read_words(MemCursor& cursor, void* out, size_t n) {
  if (n > cursor.remaining() / 4) return false;
  return cursor.take(out, 4 * n);
}

}  // namespace fv
