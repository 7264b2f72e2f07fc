// Log lines of the camera sensor manager: "%d, %s: " (source line, function)
// before the text, the area's tag, and the shared level gates: errors always,
// notices above 1, information above 2, debug above 4 (above 3 for the few
// lines written with SENSOR_LOG_DEBUG3).
#pragma once

#include <android/log.h>

#include <camera_common/camera_common.h>

namespace camera_sensor {

inline bool log_allowed(int prio, const int32_t* level_var, int debug_gate) {
  if (prio >= ANDROID_LOG_ERROR) return true;
  int32_t level = __atomic_load_n(level_var, __ATOMIC_RELAXED);
  switch (prio) {
    case ANDROID_LOG_WARN: return level > 1;
    case ANDROID_LOG_INFO: return level > 2;
    default: return level > debug_gate;
  }
}

}  // namespace camera_sensor

// Every file defines SENSOR_LOG_TAG (nullptr: no tag) and SENSOR_LOG_LEVEL
// (g_sensor_log_level or g_oem_log_level) before using these.
#define SENSOR_LOG_AT(prio, gate, fmt, ...)                                                        \
  do {                                                                                             \
    if (camera_sensor::log_allowed(prio, &SENSOR_LOG_LEVEL, gate))                                 \
      __android_log_print(prio, SENSOR_LOG_TAG, "%d, %s: " fmt, __LINE__, __func__, ##__VA_ARGS__); \
  } while (0)
#define SENSOR_LOGE(fmt, ...) SENSOR_LOG_AT(ANDROID_LOG_ERROR, 4, "hal_err " fmt, ##__VA_ARGS__)
#define SENSOR_LOGW(fmt, ...) SENSOR_LOG_AT(ANDROID_LOG_WARN, 4, fmt, ##__VA_ARGS__)
#define SENSOR_LOGI(fmt, ...) SENSOR_LOG_AT(ANDROID_LOG_INFO, 4, fmt, ##__VA_ARGS__)
#define SENSOR_LOGD(fmt, ...) SENSOR_LOG_AT(ANDROID_LOG_DEBUG, 4, fmt, ##__VA_ARGS__)
#define SENSOR_LOG_DEBUG3(fmt, ...) SENSOR_LOG_AT(ANDROID_LOG_DEBUG, 3, fmt, ##__VA_ARGS__)
// Lines without the prefix ("Handle is invalid hw_handle").
#define SENSOR_LOG_BARE(fmt, ...) __android_log_print(ANDROID_LOG_ERROR, SENSOR_LOG_TAG, fmt, ##__VA_ARGS__)
