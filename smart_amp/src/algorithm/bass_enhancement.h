// The bass enhancement's shaping curve at one Q21 sample.
#pragma once

#include <stdint.h>

namespace smart_amp {

int32_t bass_shape(int32_t y);

}  // namespace smart_amp
