// Calls into the sensor plug-in of a context: its operation slots, its
// control operation and its data (the public ones, sensor_ic_get_data,
// sensor_set_raw_infor and sensor_set_otp_data, are in the HAL header).
#pragma once

#include <cstdint>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"

namespace camera_sensor {

// The plug-in's operation in `slot`, cast to its form; null when absent.
template <typename Fn>
Fn sensor_op_at(const sensor_drv_context* ctx, int slot) {
  const sensor_info* info = ctx->sensor_info_ptr;
  if (info == nullptr || info->sns_ops == nullptr) return nullptr;
  return reinterpret_cast<Fn>(info->sns_ops->ops[slot]);
}

// The control operation's result; 0 without it.
int32_t sensor_ic_control(sensor_drv_context* ctx, uint32_t command, void* param);

}  // namespace camera_sensor
