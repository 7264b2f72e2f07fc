// The model file parser on arbitrary bytes: the check never reads past the
// buffer, and whatever it passes can be dumped.
#include <cstddef>
#include <cstdint>

#include "libfacedetect/models/model_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fd_model::check(data, size).empty()) (void)fd_model::dump(data);
  return 0;
}
