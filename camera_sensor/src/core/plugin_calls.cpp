/*
 * Passes requests to the sensor plug-in through its operation table. Commands are wrapped in a
 * sensor_ctrl_cmd and go through sensor_ic_control, while sensor_ic_get_data asks for one of the
 * plug-in's data tables by code. A plug-in without the needed operation is tolerated: a command
 * then gives 0 and a data request null.
 */
#include "camera_sensor/src/core/plugin_calls.h"

#include "camera_sensor/src/sensor_log.h"

#define SENSOR_LOG_TAG "sns_drv_u"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {

int32_t sensor_ic_control(sensor_drv_context* ctx, uint32_t command, void* param) {
  auto control = sensor_op_at<sensor_op_control>(ctx, SENSOR_OP_CONTROL);
  if (control == nullptr) return 0;
  sensor_ctrl_cmd cmd{command, param};
  return control(ctx->sns_ic_drv_handle, &cmd);
}

}  // namespace camera_sensor

using namespace camera_sensor;

extern "C" {

void* sensor_ic_get_data(struct sensor_drv_context* ctx, uint32_t code) {
  if (ctx == nullptr || ctx->sensor_info_ptr == nullptr) {
    SENSOR_LOGE("sensor_cxt is null return\n");
    return nullptr;
  }
  if (code > SENSOR_CMD_GET_STATIC_INFO) {
    SENSOR_LOGW("not support cmd:0x%lx", static_cast<unsigned long>(code));
    return nullptr;
  }
  auto get_data = sensor_op_at<sensor_op_get_data>(ctx, SENSOR_OP_GET_DATA);
  if (get_data == nullptr) {
    SENSOR_LOGE("error:sensor ops is null\n");
    return nullptr;
  }
  // Starts as null, so a plug-in that leaves it unwritten yields null; callers must test the
  // pointer, as the operation's own result is not passed on.
  void* out = nullptr;
  get_data(ctx->sns_ic_drv_handle, code, &out);
  return out;
}

int32_t sensor_set_raw_infor(struct sensor_drv_context* ctx, uint8_t vendor_id) {
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  SENSOR_LOGI("vendor id %x\n", vendor_id);
  // The plug-in receives the address of this local, which is valid only during the call.
  uint8_t id = vendor_id;
  return sensor_ic_control(ctx, SENSOR_CTRL_GET_RAW_INFO, &id);
}

int32_t sensor_set_otp_data(struct sensor_drv_context* ctx) {
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  // Without an OTP driver `raw` is null, and the command is still sent with it.
  void* raw = ctx->otp_drv_handle != nullptr ? static_cast<otp_drv_cxt*>(ctx->otp_drv_handle)->otp_raw_data : nullptr;
  SENSOR_LOGI("otp_raw_data:%p", raw);
  return sensor_ic_control(ctx, SENSOR_CTRL_OTP_DATA, raw);
}

}  // extern "C"
