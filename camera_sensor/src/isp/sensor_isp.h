// What the ISP and the HAL call on an open sensor (the callbacks, ioctl
// dispatch, the EXIF setter and the getters are in the HAL header); here the
// table of those callbacks that the export writes into the tuning data.
#pragma once

#include "camera_sensor/include/camera_sensor/sensor_hal.h"

namespace camera_sensor {

// The ISP callback table (18 words) of an open sensor.
void fill_isp_ioctl_ops(sensor_drv_context* ctx, void** ops);

}  // namespace camera_sensor
