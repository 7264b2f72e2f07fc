// The network's parameter and weight streams compiled into the library,
// 16-byte aligned in its read-only data.
#pragma once

#include <cstddef>

namespace fv {

struct ModelStreams {
  const unsigned char* params;
  size_t param_bytes;
  const unsigned char* weights;
  size_t weight_bytes;
};

ModelStreams embedded_streams();

}  // namespace fv
