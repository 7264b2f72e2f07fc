// Identification of a slot's sensor: its plug-in loaded by name, the sensor
// probed on its major and minor I2C addresses, and for the scan the facts and
// plug-ins of an identified sensor.
#pragma once

#include <cstdint>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"

namespace camera_sensor {

// Loads the slot's sensor plug-in and identifies the sensor (the scan's form);
// 0, or the failing step's result with the plug-in's records cleared.
int32_t sensor_drv_identify(sensor_drv_context* ctx, uint32_t slot);
// 0, or the failing step's result. The open form (identify_only 0) leaves the
// sensor powered with its instance on success.
int32_t sensor_drv_ic_identify(sensor_drv_context* ctx, uint32_t slot, uint32_t identify_only);

}  // namespace camera_sensor
