// The camera sensor manager's interface for the camera HAL: dual-camera
// calibration blocks.
//
// Results: 0 success, 1 failure.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENSOR_HAL_API __attribute__((visibility("default")))

// Calibration kinds: 1 bokeh, 2 tele-wide, 3 super-wide, 4 3D structured
// light, 5 and 6 optical zoom.
enum { SENSOR_CALIBRATION_KIND_MIN = 1, SENSOR_CALIBRATION_KIND_MAX = 6, SENSOR_CALIBRATION_MAX_SIZE = 228 };

// Filled by a successful read. Both data pointers point into the kind's
// static buffer: valid until that kind's next read.
struct sensor_calibration_result {
  uint8_t* data;
  uint32_t size;
  uint8_t reserved[448];
  uint32_t kind;
  uint8_t* data_again;
  uint32_t size_again;
};

// Reads the kind's working copy, or its backup when the working copy is
// missing or damaged (and then rewrites the working copy from it).
SENSOR_HAL_API int32_t sensor_read_calibration_otp(uint32_t kind, struct sensor_calibration_result* result);
// Writes the backup and the working copy; 1 to 228 bytes. Succeeds when the
// working copy was written.
SENSOR_HAL_API int32_t sensor_write_calibration_otp(const uint8_t* data, uint32_t kind, uint32_t length);

#ifdef __cplusplus
}
#endif
