// The control thread of a sensor context and what runs on it: the messages
// (set mode, mode done, OTP, stream control), the mode's register tables and
// MIPI set-up, stream on and off; and the HAL's calls that queue them.
#include "camera_sensor/src/control/sensor_control.h"

#include <cutils/properties.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <camera_common/camera_common.h>
#include "camera_sensor/src/core/context_state.h"
#include "camera_sensor/src/core/plugin_calls.h"
#include "camera_sensor/src/core/sensor_trace.h"
#include "camera_sensor/src/module/module_steps.h"
#include "camera_sensor/src/sensor_log.h"

#define SENSOR_LOG_TAG "sns_drv_u"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {
namespace {

constexpr uint32_t kQueueLength = 10;
constexpr uint32_t kMipiInterface = 4;

const sensor_module_info* module_info_of(sensor_drv_context* ctx) {
  return static_cast<const sensor_module_info*>(sensor_ic_get_data(ctx, SENSOR_CMD_GET_MODULE_CFG));
}

// Runs on the control thread. Each early return leaves `sensor_mode` as it was, and the sender is
// not told: the outcome shows only in the log and in the mode that sensor_get_mode_common reads
// afterwards.
void set_mode(sensor_drv_context* ctx, uint32_t mode) {
  ScopedTrace trace("sensor_set_mode");
  usleep(100);
  if (ctx->sensor_info_ptr == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return;
  }
  sensor_ic_get_data(ctx, SENSOR_CMD_GET_MODULE_CFG);
  sensor_ic_get_data(ctx, SENSOR_CMD_GET_TRIM_TAB);
  auto* res = static_cast<const sensor_reg_tab_info*>(sensor_ic_get_data(ctx, SENSOR_CMD_GET_RESOLUTION));
  SENSOR_LOGI("mode = %d.", mode);
  if (!ctx->sensor_inited) {
    SENSOR_LOGE("sensor has not init");
    return;
  }
  // Asking for the current mode again sends nothing to the sensor. Code that needs the register
  // table rewritten has to change `sensor_mode` first.
  if (mode == load_word(ctx, &ctx->sensor_mode)) {
    SENSOR_LOGI("The sensor mode as before");
    return;
  }
  // Modes 0 to 8 only: the table has nine entries.
  if (res == nullptr || mode >= SENSOR_MODE_NUM || res[mode].sensor_reg_tab_ptr == nullptr) {
    SENSOR_LOGI("No this resolution information !!!");
    return;
  }
  // The mode's clock is set before its registers are sent. `sensor_mode` is stored last, so other
  // threads keep reading the old mode until both hardware calls have returned.
  hw_sensor_set_mclk(ctx->hw_handle, res[mode].xclk_to_sensor);
  hw_Sensor_SendRegTabToSensor(ctx->hw_handle, &res[mode]);
  store_word(ctx, &ctx->sensor_mode, mode);
}

// `on_off` is 1 for on and 2 for a MIPI switch that leaves the sensor's own stream state alone;
// other values mean off. Turning on sets up the MIPI receiver before the sensor starts to send,
// and turning off stops the sensor before the receiver is released.
void stream_ctrl(sensor_drv_context* ctx, uint32_t on_off) {
  ScopedTrace trace("sensor_stream_ctrl");
  const sensor_module_info* mod = module_info_of(ctx);
  SENSOR_LOGI("on_off %d", on_off);
  // Without module information the sensor is treated as not MIPI: the stream operations still run,
  // but the receiver is left untouched.
  bool mipi = mod != nullptr && mod->sensor_interface_type == kMipiInterface;
  const sensor_export_info& ex = ctx->export_info;
  uint32_t mode = load_word(ctx, &ctx->sensor_mode);
  // The lane rate comes from the exported block's entry for the current mode. A mode outside the
  // table gives 0 instead of reading past its end.
  uint32_t bps = mode < SENSOR_MODE_NUM ? ex.mode_info[mode].bps_per_lane : 0;
  uint32_t phy_id = ex.mipi_words[SENSOR_EXPORT_PHY_ID], phy_id2 = ex.mipi_words[SENSOR_EXPORT_PHY_ID2];
  // The exported PHY ids count only when the custom PHY word is nonzero; otherwise this fixed pair
  // replaces both.
  if (ex.mipi_words[SENSOR_EXPORT_CUSTOM_PHY] == 0) {
    phy_id = 0x123;
    phy_id2 = 0;
  }
  uint32_t is_cphy = ex.mipi_words[SENSOR_EXPORT_PHY_TYPE] == 1 ? 1 : 0;
  uint32_t lanes = ex.mipi_words[SENSOR_EXPORT_LANE_NUM];
  if (on_off == 1) {
    if (mipi) {
      SENSOR_LOGI("is_cphy %d %lx", is_cphy, static_cast<unsigned long>(phy_id));
      long ret = hw_sensor_mipi_init(ctx->hw_handle, lanes, phy_id, phy_id2, bps, is_cphy);
      if (ret == 0)
        SENSOR_LOGI("mipi initial ok");
      else
        SENSOR_LOGE("mipi initial failed ret %ld", ret);
    }
    sensor_stream_on(ctx);
  } else if (on_off == 2) {
    if (mipi) hw_sensor_mipi_switch(ctx->hw_handle, lanes, phy_id, phy_id2, bps, is_cphy);
  } else {
    int32_t ret = sensor_stream_off(ctx);
    // Only a stream-off result of 0 releases the receiver. A second off in a row gets 255 from
    // sensor_stream_off, so the receiver is not released twice.
    if (ret == 0 && mipi) hw_sensor_mipi_deinit(ctx->hw_handle);
  }
}

// Handles one message on the control thread; `data` is the context that create_ctrl_thread passed
// in. Once both pointers are present the result is 0 whatever the handler did, even for an unknown
// event, so failures inside set_mode or stream_ctrl end here.
int ctrl_thread_proc(cmr_msg* message, void* data) {
  auto* ctx = static_cast<sensor_drv_context*>(data);
  if (message == nullptr || ctx == nullptr) return 2;
  SENSOR_LOGD("evt %d", message->event);
  switch (message->event) {
    case SENSOR_CTRL_EVT_INIT: SENSOR_LOGI("INIT DONE!"); break;
    case SENSOR_CTRL_EVT_EXIT: SENSOR_LOGI("EXIT DONE!"); break;
    case SENSOR_CTRL_EVT_SETMODONE: SENSOR_LOGI("SENSOR_CTRL_EVT_SETMODONE OK"); break;
    case SENSOR_CTRL_EVT_SETMODE: set_mode(ctx, message->argument); break;
    case SENSOR_CTRL_EVT_CFGOTP: {
      // For this event `data` must point to a sensor_otp_cmd that stays valid until the message
      // has been handled. A null pointer is skipped without a log line.
      auto* cmd = static_cast<sensor_otp_cmd*>(message->data);
      if (cmd != nullptr) sensor_otp_process(ctx, cmd->type, cmd->control_code, cmd->data);
      break;
    }
    case SENSOR_CTRL_EVT_STREAM_CTRL: stream_ctrl(ctx, message->argument); break;
    default: SENSOR_LOGE("jpeg:not correct message"); break;
  }
  return 0;
}

}  // namespace

// A result of 0 says that the message was sent, not that its work succeeded, because
// ctrl_thread_proc drops the handlers' results. The thread flag is tested first, so a context
// without a thread never reaches the queue call.
int32_t send(sensor_drv_context* ctx, uint32_t event, uint32_t argument, void* data, uint32_t alloc_flag,
             uint32_t sync) {
  cmr_msg msg{};
  msg.event = event;
  msg.argument = argument;
  msg.data = data;
  msg.alloc_flag = alloc_flag;
  msg.sync_flag = sync;
  if (!ctx->ctrl_thread_inited || cmr_thread_msg_send(ctx->ctrl_thread, &msg) != 0) {
    SENSOR_LOGE("send msg failed!");
    return 1;
  }
  return 0;
}

// Calling this again while the thread lives does nothing and returns 0. The mutex and semaphore
// are made before the thread, and a failed creation destroys both again, so a later call can start
// afresh.
int32_t create_ctrl_thread(sensor_drv_context* ctx) {
  SENSOR_LOGI("is_inited %ld", static_cast<long>(ctx->ctrl_thread_inited));
  long ret = 0;
  if (!ctx->ctrl_thread_inited) {
    pthread_mutex_init(&ctx->mutex, nullptr);
    sem_init(&ctx->sem, 0, 0);
    if (cmr_thread_create(&ctx->ctrl_thread, kQueueLength, ctrl_thread_proc, ctx) != 0) {
      sem_destroy(&ctx->sem);
      pthread_mutex_destroy(&ctx->mutex);
      ctx->ctrl_thread = nullptr;
      ret = 1;
    } else {
      // Set only after everything exists: load_word and store_word take this flag as the sign that
      // the mutex may be locked.
      ctx->ctrl_thread_inited = 1;
    }
  }
  SENSOR_LOGI("ret %ld", ret);
  return static_cast<int32_t>(ret);
}

// EXIT is sent synchronously, but its handler only logs; cmr_thread_destroy is what ends the
// thread. The mutex must outlive the thread, since the handlers lock it through load_word and
// store_word. A context without a running thread is left alone.
void destroy_ctrl_thread(sensor_drv_context* ctx) {
  if (ctx->ctrl_thread_inited != 1) return;
  send(ctx, SENSOR_CTRL_EVT_EXIT, 0, nullptr, 0, kSync);
  cmr_thread_destroy(ctx->ctrl_thread);
  ctx->ctrl_thread = nullptr;
  sem_destroy(&ctx->sem);
  pthread_mutex_destroy(&ctx->mutex);
  ctx->ctrl_thread_inited = 0;
}

// The early exits for a missing operation or an uninitialised sensor return 1 and leave
// `stream_on` unchanged. `ctx` must not be null, as it is used without a test.
int32_t sensor_stream_off(sensor_drv_context* ctx) {
  ScopedTrace trace("sensor_stream_off");
  auto off = sensor_op_at<sensor_op_u32>(ctx, SENSOR_OP_STREAM_OFF);
  if (off == nullptr) {
    SENSOR_LOGE("get stream_off function failed!");
    return 1;
  }
  if (!ctx->sensor_inited) {
    SENSOR_LOGE("X: sensor has not been initialized");
    return 1;
  }
  // The static copy is refreshed before `stream_on` is cleared, so after stopping a running stream
  // the copy still holds 1 for that word.
  sensor_set_cxt_common(ctx);
  int32_t ret = 255;
  if (load_word(ctx, &ctx->stream_on) == 1) ret = off(ctx->sns_ic_drv_handle, ctx->stream_param);
  // Cleared even when the plug-in reports an error, so the next sensor_stream_on calls the plug-in
  // again instead of taking the stream as running.
  store_word(ctx, &ctx->stream_on, 0);
  SENSOR_LOGI("X %d", ret);
  return ret;
}

}  // namespace camera_sensor

using namespace camera_sensor;

extern "C" {

// Returns before the register table is sent, so sensor_get_mode_common may still give the old mode
// just afterwards. The SETMODE handler uses only the argument; the data pointer of 1 is not a real
// address and must not be dereferenced.
int32_t sensor_set_mode_common(struct sensor_drv_context* ctx, uint32_t mode) {
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  return send(ctx, SENSOR_CTRL_EVT_SETMODE, mode, reinterpret_cast<void*>(uintptr_t{1}), 0, kAsync);
}

// The message changes nothing in the context, as its handler only logs. The result tells whether
// it was sent, not whether an earlier mode change took effect.
int32_t sensor_set_mode_done_common(struct sensor_drv_context* ctx) {
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  return send(ctx, SENSOR_CTRL_EVT_SETMODONE, 0, nullptr, 0, kSyncModeDone);
}

// Waits until stream_ctrl has run, yet 0 still means no more than a handled message: a failed
// stream on or MIPI set-up appears only in the log.
int32_t sensor_stream_ctrl_common(struct sensor_drv_context* ctx, uint32_t on_off) {
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  return send(ctx, SENSOR_CTRL_EVT_STREAM_CTRL, on_off, nullptr, 0, kSync);
}

int32_t sensor_get_mode_common(struct sensor_drv_context* ctx, uint32_t* mode) {
  if (ctx == nullptr || mode == nullptr || !ctx->sensor_inited) {
    SENSOR_LOGE("sensor has not init");
    return 2;
  }
  *mode = load_word(ctx, &ctx->sensor_mode);
  return 0;
}

int32_t sensor_is_init_common(struct sensor_drv_context* ctx) {
  if (ctx == nullptr) return 2;
  return static_cast<int32_t>(ctx->sensor_inited);
}

// Returns 255 without calling the plug-in when the stream is already on. A nonzero plug-in result
// leaves `stream_on` at 0, so the call can be repeated.
int32_t sensor_stream_on(struct sensor_drv_context* ctx) {
  ScopedTrace trace("sensor_stream_on");
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  auto on = sensor_op_at<sensor_op_u32>(ctx, SENSOR_OP_STREAM_ON);
  if (on == nullptr) {
    SENSOR_LOGE("get stream_on function failed!");
    return 1;
  }
  if (!ctx->sensor_inited) {
    SENSOR_LOGE("X: sensor has not been initialized");
    return 1;
  }
  int32_t ret = 255;
  if (load_word(ctx, &ctx->stream_on) == 0) {
    // A nonzero `stream_param` is also stored in the plug-in's own context before the call; a zero
    // one leaves the value there as it was.
    if (ctx->stream_param != 0 && ctx->sns_ic_drv_handle != nullptr)
      static_cast<sensor_ic_drv_cxt*>(ctx->sns_ic_drv_handle)->stream_param = ctx->stream_param;
    ret = on(ctx->sns_ic_drv_handle, ctx->stream_param);
    if (ret == 0) {
      store_word(ctx, &ctx->stream_on, 1);
      char trigger[PROPERTY_VALUE_MAX];
      property_get("persist.vendor.cam.sensor.info", trigger, "0");
      // Setting this property to "trigger" asks for a description of the running mode. The answer
      // is written to the same property and replaces the word, so later stream-ons do not repeat
      // it until it is set again.
      if (std::strcmp(trigger, "trigger") == 0) {
        SENSOR_LOGI("trigger E\n");
        uint32_t mode = load_word(ctx, &ctx->sensor_mode);
        const sensor_module_info* mod = module_info_of(ctx);
        auto* trim = static_cast<const sensor_trim_info*>(sensor_ic_get_data(ctx, SENSOR_CMD_GET_TRIM_TAB));
        // A missing trim table or a mode outside it leaves `t` null, and the text then shows zeros
        // for size and rate.
        const sensor_trim_info* t = trim != nullptr && mode < SENSOR_MODE_NUM ? &trim[mode] : nullptr;
        char text[255];
        std::snprintf(text, sizeof text, "%s mode: %d %dlanes size: %dx%d bps per lane: %dMbps",
                      ctx->sensor_info_ptr->name ? ctx->sensor_info_ptr->name : "", static_cast<int>(mode),
                      mod ? static_cast<int>(mod->lane_num) : 0, t ? t->trim_width : 0, t ? t->trim_height : 0,
                      t ? static_cast<int>(t->bps_per_lane) : 0);
        SENSOR_LOGI("trigger %s\n", text);
        property_set("persist.vendor.cam.sensor.info", text);
      }
    }
  }
  SENSOR_LOGI("X %d", ret);
  return ret;
}

}  // extern "C"
