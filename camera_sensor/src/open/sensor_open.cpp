// The open and close of a sensor: identification in its open form, the
// initial mode, OTP and exported information of a raw sensor, the one retry
// after a fresh identification, and the release of a failed open.
#include <cutils/properties.h>

#include <cstdlib>
#include <cstring>

#include <camera_common/camera_common.h>
#include "camera_sensor/src/control/sensor_control.h"
#include "camera_sensor/src/core/context_state.h"
#include "camera_sensor/src/core/sensor_slots.h"
#include "camera_sensor/src/core/sensor_trace.h"
#include "camera_sensor/src/module/module_steps.h"
#include "camera_sensor/src/open/sensor_identify.h"
#include "camera_sensor/src/open/sensor_scan.h"
#include "camera_sensor/src/sensor_log.h"
#include "camera_sensor/src/sensor_tables.h"

// Opens a sensor from its physical id and closes it again. The id is translated to a slot through
// the table the hardware scan fills, so a scan must have run in the process before an ordinary
// open. The context is then initialised, the sensor identified and left powered, its initial mode
// sent, and OTP and raw information set up on top. A first failure gets one fresh identification
// and one more open; a second failure releases what the context holds.
#define SENSOR_LOG_TAG "sns_drv_u"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {
namespace {

constexpr uint32_t kImageFormatRaw = 4;

// Releases what a failed open holds, thread and device included.
void release_failed_open(sensor_drv_context* ctx) {
  sensor_otp_module_deinit(ctx);
  sensor_af_deinit(ctx);
  destroy_ctrl_thread(ctx);
  // The handles are cleared after the delete, so the context keeps no pointer to a device that is
  // gone.
  if (ctx->hw_handle != nullptr) hw_sensor_drv_delete(ctx->hw_handle);
  ctx->hw_handle = nullptr;
  ctx->hw_drv_handle = nullptr;
}

int32_t sensor_drv_open(sensor_drv_context* ctx, uint32_t slot) {
  ScopedTrace trace("sensor_drv_open");
  // Raised before identification starts and taken back to 0 on both failing returns below, so a
  // retry begins from the same state.
  ctx->sensor_inited = 1;
  int32_t ret = sensor_drv_ic_identify(ctx, slot, 0);
  if (ret != 0) {
    SENSOR_LOGE("sensor drv open failed");
    ctx->sensor_inited = 0;
    return ret;
  }
  sensor_af_init(ctx);
  ret = send(ctx, SENSOR_CTRL_EVT_SETMODE, 0, reinterpret_cast<void*>(uintptr_t{ctx->autotest == 1}), 0, kAsync);
  if (ret != 0) {
    SENSOR_LOGE("sensor init register mode failed");
    // The open form of identification left the sensor powered, so a failure after it has to power
    // the sensor down here.
    sensor_module_power_down(ctx, ctx->sensor_id);
    ctx->sensor_inited = 0;
    return ret;
  }
  sensor_otp_module_init(ctx);
  sensor_module_cfg* mod = ctx->module;
  if (mod != nullptr && ctx->sensor_info_ptr != nullptr && ctx->sensor_info_ptr->image_format == kImageFormatRaw) {
    // Stays 0 when no OTP driver is configured, or when it has no control operation or no
    // instance; sensor_set_raw_infor then receives 0.
    uint8_t vendor_id = 0;
    if (mod->otp_drv != nullptr) {
      auto* cmd = static_cast<sensor_otp_cmd*>(std::calloc(1, sizeof(sensor_otp_cmd)));
      if (cmd == nullptr) {
        SENSOR_LOGE("otp cmd buffer alloc failed!");
      } else {
        cmd->type = 1;
        // A successful send hands the command buffer over, so only a failed one frees it here.
        // Failed OTP steps do not fail the open.
        if (send(ctx, SENSOR_CTRL_EVT_CFGOTP, 0, cmd, 1, kSync) != 0) std::free(cmd);
      }
      sensor_set_otp_data(ctx);
      auto control = reinterpret_cast<otp_op_control>(mod->otp_drv->ops[OTP_OP_CONTROL]);
      if (control != nullptr && ctx->otp_drv_handle != nullptr) control(ctx->otp_drv_handle, 1, &vendor_id);
    } else {
      SENSOR_LOGI("otp_drv_entry not configured:mod:%p,otp_drv:%p", static_cast<void*>(mod),
                  static_cast<void*>(mod->otp_drv));
    }
    sensor_set_raw_infor(ctx, vendor_id);
    sensor_set_export_Info(ctx);
    // The flag is set to 1 first so that the stream off that follows finds the sensor marked as
    // streaming.
    store_word(ctx, &ctx->stream_on, 1);
    sensor_stream_off(ctx);
    SENSOR_LOGI("open success");
  }
  if (ctx->autotest == 1) send(ctx, SENSOR_CTRL_EVT_SETMODONE, 0, nullptr, 0, kSyncModeDone);
  return 0;
}

}  // namespace
}  // namespace camera_sensor

using namespace camera_sensor;

extern "C" {

int32_t sensor_open_common(struct sensor_drv_context* ctx, uint32_t phy_id, uint32_t autotest) {
  char bootmode[PROPERTY_VALUE_MAX];
  property_get("ro.bootmode", bootmode, "0");
  // In these two boot modes the scan is started here, because the slot lookup below depends on its
  // table.
  if (std::strcmp(bootmode, "autotest") == 0 || std::strcmp(bootmode, "cali") == 0) sensor_drv_scan_hw();
  if (phy_id >= SENSOR_PHY_NUM) {
    SENSOR_LOGE("invalid id=%d", static_cast<int>(phy_id));
    return 1;
  }
  int32_t slot = phy_sensor_table()[phy_id].slot_id;
  if (slot == SENSOR_ID_NONE) {
    SENSOR_LOGE("slotId is 255.please check and connect the sensor,restart the phone");
    return 1;
  }
  SENSOR_LOGI("open_common physical_id %d,slotId %d,autotest %ld", static_cast<int>(phy_id), slot,
              static_cast<long>(autotest));
  if (ctx == nullptr) return 2;
  int32_t ret = sensor_context_init(ctx, static_cast<uint32_t>(slot), autotest, 1);
  if (ret == 0) {
    ret = sensor_drv_open(ctx, static_cast<uint32_t>(slot));
    if (ret != 0) {
      SENSOR_LOGE("first open sensor failed, restart identify and open");
      // The second open runs only if this identification returns 0; otherwise its result becomes
      // the result of the whole call.
      ret = sensor_drv_identify(ctx, static_cast<uint32_t>(slot));
      if (ret == 0) ret = sensor_drv_open(ctx, static_cast<uint32_t>(slot));
    }
    if (ret == 0) return 0;
  }
  release_failed_open(ctx);
  return ret;
}

int32_t sensor_close_common(struct sensor_drv_context* ctx) {
  SENSOR_LOGI("E");
  if (ctx == nullptr) return 2;
  sensor_otp_module_deinit(ctx);
  sensor_af_deinit(ctx);
  sensor_context_deinit(ctx, 1);
  SENSOR_LOGI("X");
  return 0;
}

}  // extern "C"
