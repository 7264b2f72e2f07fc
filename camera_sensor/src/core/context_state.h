// What every layer of a sensor context shares: the static copy of the context
// last used for identification, power or stream off (for callers that hold
// no context), and the words the control thread writes while callers read
// them.
#pragma once

#include <cstdint>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"

namespace camera_sensor {

// The static copy's exported block while its sensor is inited, else null.
sensor_export_info* static_copy_info();

// Words the control thread writes and callers read (under the context's
// mutex while its thread lives).
uint32_t load_word(sensor_drv_context* ctx, const uint32_t* word);
void store_word(sensor_drv_context* ctx, uint32_t* word, uint32_t value);

}  // namespace camera_sensor
