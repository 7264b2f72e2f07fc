// The shared log levels of the camera sensor manager.
#include <cutils/properties.h>

#include <cstdlib>

#include <camera_common/camera_common.h>

int32_t g_sensor_log_level = 4;
int32_t g_oem_log_level = 4;

namespace {

// Stores the property's value when it is a whole number 0 to 6.
void level_from_property(const char* key, int32_t* level) {
  char value[PROPERTY_VALUE_MAX] = {};
  if (property_get(key, value, "") <= 0) return;
  char* end = nullptr;
  long parsed = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || parsed < 0 || parsed > 6) return;
  __atomic_store_n(level, static_cast<int32_t>(parsed), __ATOMIC_RELAXED);
}

}  // namespace

extern "C" int sensor_init_log_level(void) {
  level_from_property("persist.vendor.cam.sensor.log.level", &g_sensor_log_level);
  level_from_property("persist.vendor.cam.oem.log.level", &g_oem_log_level);
  return 0;
}
