/*
 * Builds and tears down the driver instances that belong to one sensor context by looking up an
 * operation in a plug-in's table and calling it with an init record filled from the context. Each
 * instance lives in a handle field of the context; set-up fills the handle, commands pass it on
 * and teardown clears it. A missing focus-motor or OTP plug-in is a normal case that is only
 * logged, so callers need not test for one. The context must have its module record attached
 * before the sensor instance is created. Power-down needs the sensor instance still alive, so that
 * instance is deleted last.
 */
#include "camera_sensor/src/module/module_steps.h"

#include "camera_sensor/src/core/plugin_calls.h"
#include "camera_sensor/src/core/sensor_slots.h"
#include "camera_sensor/src/core/sensor_trace.h"
#include "camera_sensor/src/sensor_log.h"

#define SENSOR_LOG_TAG "sns_drv_u"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {

int32_t sensor_ic_create(sensor_drv_context* ctx, uint32_t slot, const SensorCallbacks& callbacks) {
  auto create = sensor_op_at<sensor_op_create>(ctx, SENSOR_OP_CREATE);
  // Success without an instance: sns_ic_drv_handle keeps its value, which is null in a freshly
  // initialised context, and later operations are handed that null.
  if (create == nullptr) return 0;
  sensor_ic_drv_init_para init{};
  init.hw_handle = ctx->hw_handle;
  init.caller_handle = ctx;
  init.sensor_id = static_cast<uint8_t>(slot);
  init.module_id = ctx->module->module_id;
  for (int i = 0; i < 5; ++i) init.ops_cb[i] = callbacks.ops[i];
  int ret = create(&init, &ctx->sns_ic_drv_handle);
  if (ret != 0) {
    SENSOR_LOGE("sensor ic create handle failed");
    SENSOR_LOGE("sensor ic handle create failed!");
  }
  return ret;
}

// A null handle means there is nothing to delete, so a second call does nothing. The sensor record
// must still be attached, or the function returns early and the handle stays set.
void sensor_ic_delete(sensor_drv_context* ctx) {
  if (ctx->sns_ic_drv_handle == nullptr) return;
  if (ctx->sensor_info_ptr == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, null pointer \n");
    return;
  }
  auto destroy = sensor_op_at<sensor_op_delete>(ctx, SENSOR_OP_DELETE);
  if (destroy != nullptr && destroy(ctx->sns_ic_drv_handle, nullptr) != 0)
    SENSOR_LOGE("sensor ic delete handle failed");
  // Cleared even when the plug-in reports a failed delete, so the same handle is not passed to it
  // twice.
  ctx->sns_ic_drv_handle = nullptr;
}

// The flag decides, not the caller: the bus is released only after a set-up that stored 1, and
// once, because the flag drops to 0 even if the release fails. A context that was never probed
// holds SENSOR_PHY_NUM as its id and ends in the last branch.
void sensor_i2c_deinit(sensor_drv_context* ctx, uint32_t slot) {
  if (slot < SENSOR_PHY_NUM && ctx->i2c_inited == 1) {
    int32_t ret = hw_sensor_i2c_deinit(ctx->hw_handle);
    SENSOR_LOGI("i2c deinit %s", ret == 0 ? "ok" : "failed");
    ctx->i2c_inited = 0;
  } else if (slot < SENSOR_PHY_NUM) {
    SENSOR_LOGI("i2c init failed");
  } else {
    SENSOR_LOGI("invalid id=%d", static_cast<int>(slot));
  }
}

void sensor_module_power_down(sensor_drv_context* ctx, uint32_t slot) {
  // Must come before sensor_ic_delete, since the power operation is called with the handle that
  // the delete clears.
  sensor_power_on(ctx, 0);
  sensor_i2c_deinit(ctx, slot);
  sensor_ic_delete(ctx);
}

void sensor_af_init(sensor_drv_context* ctx) {
  sensor_module_cfg* mod = ctx->module;
  if (mod == nullptr) return;
  if (ctx->sensor_info_ptr != nullptr) {
    // Follows from the module having a focus-motor plug-in, not from the create below succeeding.
    ctx->sensor_info_ptr->focus_enable = mod->af_dev != nullptr ? 1 : 0;
    SENSOR_LOGI("sensor %s is focus enable %d", mod->sensor_name, ctx->sensor_info_ptr->focus_enable);
  }
  auto create = mod->af_dev != nullptr ? reinterpret_cast<vcm_op_create>(mod->af_dev->ops[VCM_OP_CREATE]) : nullptr;
  // A live handle blocks a second create, so repeated calls keep the first instance; they take the
  // log branch instead.
  if (create != nullptr && ctx->af_drv_handle == nullptr) {
    af_drv_init_para init{ctx->hw_handle, mod->vcm_mode};
    create(&init, &ctx->af_drv_handle);
  } else {
    SENSOR_LOGI("af_drv_entry not configured:module:%p,entry:%p,af_ops:%p", static_cast<void*>(mod),
                static_cast<void*>(mod->af_dev), reinterpret_cast<void*>(create));
  }
}

void sensor_af_deinit(sensor_drv_context* ctx) {
  sensor_module_cfg* mod = ctx->module;
  auto destroy = mod != nullptr && mod->af_dev != nullptr ? reinterpret_cast<vcm_op_delete>(mod->af_dev->ops[VCM_OP_DELETE])
                                                          : nullptr;
  if (destroy != nullptr && ctx->af_drv_handle != nullptr) {
    int ret = destroy(ctx->af_drv_handle, nullptr);
    // Dropped whatever the delete returned, which lets a later sensor_af_init create a new
    // instance.
    ctx->af_drv_handle = nullptr;
    if (ret == 0) SENSOR_LOGI("X:");
  } else {
    SENSOR_LOGI("AF_DEINIT:Don't register af driver,return directly");
  }
}

void sensor_otp_module_init(sensor_drv_context* ctx) {
  ScopedTrace trace("sensor_otp_module_init");
  SENSOR_LOGI("in");
  sensor_module_cfg* mod = ctx->module;
  auto create = mod != nullptr && mod->otp_drv != nullptr
                    ? reinterpret_cast<otp_op_create>(mod->otp_drv->ops[OTP_OP_CREATE])
                    : nullptr;
  if (create != nullptr && ctx->otp_drv_handle == nullptr) {
    otp_drv_init_para init{};
    init.hw_handle = ctx->hw_handle;
    init.sensor_name = mod->sensor_name;
    init.sensor_id = ctx->sensor_id;
    init.sensor_i2c_addr = static_cast<uint8_t>(ctx->i2c_addr);
    init.otp_i2c_addr = mod->otp_i2c_addr;
    init.e2prom_num = mod->e2prom_num;
    init.e2prom_size = mod->e2prom_size;
    // Without a sensor record the source size stays 0 from the zeroed init record, and the
    // instance is created all the same.
    if (ctx->sensor_info_ptr != nullptr) {
      init.src_width = ctx->sensor_info_ptr->source_width;
      init.src_height = ctx->sensor_info_ptr->source_height;
    }
    create(&init, &ctx->otp_drv_handle);
  } else {
    SENSOR_LOGI("otp_drv_entry is not configured in sensor_cfg.c");
  }
  SENSOR_LOGI("out");
}

void sensor_otp_module_deinit(sensor_drv_context* ctx) {
  SENSOR_LOGI("in");
  sensor_module_cfg* mod = ctx->module;
  if (mod != nullptr && mod->otp_drv != nullptr && ctx->otp_drv_handle != nullptr) {
    auto destroy = reinterpret_cast<otp_op_handle>(mod->otp_drv->ops[OTP_OP_DELETE]);
    // A plug-in with no delete operation still loses its handle here, so the next init can create
    // again.
    if (destroy != nullptr) destroy(ctx->otp_drv_handle);
    ctx->otp_drv_handle = nullptr;
  } else {
    SENSOR_LOGI("Don't has otp instance,no need to release");
  }
  SENSOR_LOGI("out");
}

// Works only between sensor_otp_module_init and its deinit; with no handle it returns silently.
// The caller gets no result, and only a failed parse is logged.
void sensor_otp_process(sensor_drv_context* ctx, uint8_t type, uint8_t control_code, void* data) {
  ScopedTrace trace("sensor_otp_process");
  sensor_module_cfg* mod = ctx->module;
  if (mod == nullptr || mod->otp_drv == nullptr || ctx->otp_drv_handle == nullptr) return;
  sensor_op* ops = mod->otp_drv->ops;
  void* handle = ctx->otp_drv_handle;
  // An operation the plug-in does not offer counts as 0, so a missing parse does not stop the
  // calibration in command 1.
  auto call_data = [&](int slot, void* param) {
    auto fn = reinterpret_cast<otp_op_data>(ops[slot]);
    return fn != nullptr ? fn(handle, param) : 0;
  };
  switch (type) {
    case 0: call_data(OTP_OP_READ, data); break;
    case 1: {
      // The read gets null here and the caller's data goes to the parse alone. Calibration works
      // on what was parsed, so it is reached only after the parse returned 0.
      call_data(OTP_OP_READ, nullptr);
      if (call_data(OTP_OP_PARSE, data) != 0) {
        SENSOR_LOGE("otp prase failed");
        return;
      }
      auto calibration = reinterpret_cast<otp_op_handle>(ops[OTP_OP_CALIBRATION]);
      if (calibration != nullptr) calibration(handle);
      break;
    }
    case 2: call_data(OTP_OP_WRITE, data); break;
    case 3: {
      auto control = reinterpret_cast<otp_op_control>(ops[OTP_OP_CONTROL]);
      if (control != nullptr) control(handle, control_code, data);
      break;
    }
    default: break;
  }
}

}  // namespace camera_sensor

using namespace camera_sensor;

extern "C" void sensor_power_on(struct sensor_drv_context* ctx, uint32_t on) {
  ScopedTrace trace("sensor_power_on");
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return;
  }
  SENSOR_LOGI("E:power_on = %d", static_cast<int>(on));
  sensor_set_cxt_common(ctx);
  auto power = sensor_op_at<sensor_op_u32>(ctx, SENSOR_OP_POWER);
  // Called with whatever handle the context holds, so sensor_ic_create has to run first for the
  // plug-in to see its own instance. The result is not passed on.
  if (power != nullptr) power(ctx->sns_ic_drv_handle, on);
}
