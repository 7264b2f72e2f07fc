/*
 * Feeds arbitrary bytes to the models file parser, discarding its verdict.
 */
#include <cstddef>
#include <cstdint>

#include "libfaceattr/models/model_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  far_model::check(data, size);
  return 0;
}
