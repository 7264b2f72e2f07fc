// The three parameter sources of a layer: a text file read with scanf-style
// conversions, a binary file and a memory cursor, both of little-endian 32-bit
// values. These helpers read the binary forms and report short reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libfaceverify/engine/mem_cursor.h"

namespace fv {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "streams are read in host order");

// n 32-bit values in order; false on a short read (what arrived is kept).
bool read_words(FILE* file, void* out, size_t n);
bool read_words(MemCursor& cursor, void* out, size_t n);

}  // namespace fv
