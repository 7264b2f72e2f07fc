// Focus-motor instance helpers for plug-ins.
#include <cstdlib>

#include "camera_sensor/include/camera_sensor/sensor_plugin.h"
#include "camera_sensor/src/sensor_log.h"

#define SENSOR_LOG_TAG "sns_af_drv"
#define SENSOR_LOG_LEVEL g_oem_log_level

// On success the caller owns the instance and releases it with af_drv_delete(). On failure it
// returns 1 and leaves *out untouched.
extern "C" int32_t af_drv_create(const struct af_drv_init_para* init, cmr_handle* out) {
  SENSOR_LOGD("in");
  const af_drv_init_para* input_ptr = init;
  if (!input_ptr || !out) {
    SENSOR_LOG_BARE("ERROR: NULL pointer detected input_ptr");
    return 1;
  }
  // calloc zeroes the context, so fields not set below start at 0.
  auto* cxt = static_cast<af_drv_cxt*>(std::calloc(1, sizeof(af_drv_cxt)));
  if (!cxt) return 1;
  cxt->hw_handle = init->hw_handle;
  cxt->vcm_mode = static_cast<uint16_t>(init->vcm_mode);
  *out = cxt;
  SENSOR_LOGD("out");
  return 0;
}

extern "C" int32_t af_drv_delete(cmr_handle instance) {
  // Guards only the log message: free() accepts null, so a null instance also returns 0.
  if (!instance)
    SENSOR_LOGE("af_drv_handle is NULL,no need release.");
  std::free(instance);
  return 0;
}
