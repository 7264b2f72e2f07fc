// The model file parser of both builds on arbitrary bytes: it never reads
// past the buffer, and what it accepts writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libfacealign/models/model_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)fa_model::check(data, size, 28);
  (void)fa_model::check(data, size, 7);
  return 0;
}
