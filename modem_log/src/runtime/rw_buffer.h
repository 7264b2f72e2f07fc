// The copy buffer of a conveyance worker, allocated for a run of units.
#pragma once

#include <stdint.h>

#include <memory>

struct RwBuffer {
  static constexpr uint32_t kSize = 262144;
  RwBuffer() : size(kSize), data(new uint8_t[kSize]) {}
  uint32_t size;
  std::unique_ptr<uint8_t[]> data;
};
