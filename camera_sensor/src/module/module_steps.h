// The paired set-up and teardown steps of a camera module on its slot:
// power (sensor_power_on in the HAL header), the I2C set-up's release, the
// sensor plug-in's instance, the focus-motor instance and the OTP instance
// with its commands. Identification and the context both run them; they
// call nothing above them.
#pragma once

#include <cstdint>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"

namespace camera_sensor {

// The library's functions a sensor instance may call back (the init record's
// five slots), given by the caller that creates it.
struct SensorCallbacks {
  sensor_ic_callback ops[5];
};

// Creates the sensor plug-in's instance into `sns_ic_drv_handle`; 0 also when
// the plug-in has no create operation, else the create's result.
int32_t sensor_ic_create(sensor_drv_context* ctx, uint32_t slot, const SensorCallbacks& callbacks);
void sensor_ic_delete(sensor_drv_context* ctx);

void sensor_i2c_deinit(sensor_drv_context* ctx, uint32_t slot);

// Power off, the I2C set-up released and the instance deleted, in this order.
void sensor_module_power_down(sensor_drv_context* ctx, uint32_t slot);

// Focus-motor and OTP instances of the slot's module, when it has the plug-in.
void sensor_af_init(sensor_drv_context* ctx);
void sensor_af_deinit(sensor_drv_context* ctx);
void sensor_otp_module_init(sensor_drv_context* ctx);
void sensor_otp_module_deinit(sensor_drv_context* ctx);
// OTP command types: 0 read, 1 read-parse-calibrate, 2 write, 3 control.
void sensor_otp_process(sensor_drv_context* ctx, uint8_t type, uint8_t control_code, void* data);

}  // namespace camera_sensor
