// The sensor context: its control thread and messages, open, set mode,
// stream, the OTP dispatcher, the releases, close, and the static copy.
#include <cutils/properties.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <camera_common/camera_common.h>
#include "camera_sensor/src/sensor_drv.h"
#include "camera_sensor/src/sensor_log.h"
#include "camera_sensor/src/sensor_tables.h"
#include "platform/device_root.h"

// Drives one camera sensor from open to close through a sensor_drv_context. sensor_open_common
// turns a physical id into a slot, prepares the context with its control thread and device handle,
// and lets sensor_drv_open identify the sensor and queue its first mode. Later mode and stream
// requests become messages that ctrl_thread_proc carries out through the plug-in's operations,
// keeping the results in the sensor_mode and stream_on words. Closing releases the plug-in
// instances and the thread before the device handle, which the earlier steps still use.
#define SENSOR_LOG_TAG "sns_drv_u"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {
namespace {

constexpr uint32_t kQueueLength = 10;
// One past the last mode, 8. A fresh context holds it so that a first request for mode 0 counts as
// a change, and the checks against SENSOR_MODE_NUM keep it from indexing a mode table.
constexpr uint32_t kNoMode = 9;
constexpr uint32_t kImageFormatRaw = 4;
constexpr uint32_t kMipiInterface = 4;

// The static copy, and the lock that every copy into it and read of it takes.
sensor_drv_context g_cxt_copy;
std::mutex g_cxt_copy_lock;

enum SyncKind : uint32_t { kAsync = 0, kSyncModeDone = 1, kSync = 2 };

// Returns 0 once the message is handed over and 1 when there is no thread or the send fails; what
// the handler made of the event is not reported. On failure the data still belongs to the caller,
// who must free it if it was allocated.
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

const sensor_module_info* module_info_of(sensor_drv_context* ctx) {
  return static_cast<const sensor_module_info*>(sensor_ic_get_data(ctx, SENSOR_CMD_GET_MODULE_CFG));
}

// Handles a mode request on the control thread. A refused request leaves sensor_mode alone, so
// sensor_get_mode_common goes on reporting the last mode that was sent to the sensor.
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
  // After sensor_context_init the word is 9, so a request for mode 0 passes here, sends the table
  // and stores 0. A second request for 0 then ends here without touching the hardware.
  if (mode == load_word(ctx, &ctx->sensor_mode)) {
    SENSOR_LOGI("The sensor mode as before");
    return;
  }
  // Modes 0 to 8 only: the table has nine entries.
  if (res == nullptr || mode >= SENSOR_MODE_NUM || res[mode].sensor_reg_tab_ptr == nullptr) {
    SENSOR_LOGI("No this resolution information !!!");
    return;
  }
  // The sensor needs the new mode's clock before its registers are written, and the mode is
  // recorded only after both calls.
  hw_sensor_set_mclk(ctx->hw_handle, res[mode].xclk_to_sensor);
  hw_Sensor_SendRegTabToSensor(ctx->hw_handle, &res[mode]);
  store_word(ctx, &ctx->sensor_mode, mode);
}

// An on_off of 1 starts the stream, 2 switches the MIPI settings while leaving the sensor's stream
// operations alone, and any other value stops it. MIPI parameters come from the block that
// sensor_set_export_Info filled.
void stream_ctrl(sensor_drv_context* ctx, uint32_t on_off) {
  ScopedTrace trace("sensor_stream_ctrl");
  const sensor_module_info* mod = module_info_of(ctx);
  SENSOR_LOGI("on_off %d", on_off);
  bool mipi = mod != nullptr && mod->sensor_interface_type == kMipiInterface;
  const sensor_export_info& ex = ctx->export_info;
  uint32_t mode = load_word(ctx, &ctx->sensor_mode);
  // While sensor_mode is still 9 there is no entry to read, so the rate is passed as 0.
  uint32_t bps = mode < SENSOR_MODE_NUM ? ex.mode_info[mode].bps_per_lane : 0;
  uint32_t phy_id = ex.mipi_words[SENSOR_EXPORT_PHY_ID], phy_id2 = ex.mipi_words[SENSOR_EXPORT_PHY_ID2];
  // Without a custom PHY the ids in the exported block are ignored and this fixed pair is used
  // instead.
  if (ex.mipi_words[SENSOR_EXPORT_CUSTOM_PHY] == 0) {
    phy_id = 0x123;
    phy_id2 = 0;
  }
  uint32_t is_cphy = ex.mipi_words[SENSOR_EXPORT_PHY_TYPE] == 1 ? 1 : 0;
  uint32_t lanes = ex.mipi_words[SENSOR_EXPORT_LANE_NUM];
  if (on_off == 1) {
    if (mipi) {
      SENSOR_LOGI("is_cphy %d %lx", is_cphy, static_cast<unsigned long>(phy_id));
      // The receiving side is set up before the sensor starts to send.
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
    // The reverse of the start: the sensor stops first, then MIPI is closed. sensor_stream_off
    // returns 255 when nothing was streaming, so a second stop in a row does not close MIPI again.
    int32_t ret = sensor_stream_off(ctx);
    if (ret == 0 && mipi) hw_sensor_mipi_deinit(ctx->hw_handle);
  }
}

// Runs on the control thread for each message, with the context given to cmr_thread_create as
// data. The steps return nothing to it, so the result is 0 even when a step refused its request or
// the event is unknown.
int ctrl_thread_proc(cmr_msg* message, void* data) {
  auto* ctx = static_cast<sensor_drv_context*>(data);
  if (message == nullptr || ctx == nullptr) return 2;
  SENSOR_LOGD("evt %d", message->event);
  switch (message->event) {
    case SENSOR_CTRL_EVT_INIT: SENSOR_LOGI("INIT DONE!"); break;
    case SENSOR_CTRL_EVT_EXIT: SENSOR_LOGI("EXIT DONE!"); break;
    // Does no work of its own; what counts is the kSyncModeDone flag it is sent with.
    case SENSOR_CTRL_EVT_SETMODONE: SENSOR_LOGI("SENSOR_CTRL_EVT_SETMODONE OK"); break;
    case SENSOR_CTRL_EVT_SETMODE: set_mode(ctx, message->argument); break;
    case SENSOR_CTRL_EVT_CFGOTP: {
      auto* cmd = static_cast<sensor_otp_cmd*>(message->data);
      if (cmd != nullptr) sensor_otp_process(ctx, cmd->type, cmd->control_code, cmd->data);
      break;
    }
    case SENSOR_CTRL_EVT_STREAM_CTRL: stream_ctrl(ctx, message->argument); break;
    default: SENSOR_LOGE("jpeg:not correct message"); break;
  }
  return 0;
}

// Calling it again while the thread lives changes nothing and returns 0.
int32_t create_ctrl_thread(sensor_drv_context* ctx) {
  SENSOR_LOGI("is_inited %ld", static_cast<long>(ctx->ctrl_thread_inited));
  long ret = 0;
  if (!ctx->ctrl_thread_inited) {
    // The mutex and semaphore must exist before the thread starts, and ctrl_thread_inited is set
    // only after that succeeded, because load_word and store_word lock the mutex on the strength
    // of that flag.
    pthread_mutex_init(&ctx->mutex, nullptr);
    sem_init(&ctx->sem, 0, 0);
    if (cmr_thread_create(&ctx->ctrl_thread, kQueueLength, ctrl_thread_proc, ctx) != 0) {
      sem_destroy(&ctx->sem);
      pthread_mutex_destroy(&ctx->mutex);
      ctx->ctrl_thread = nullptr;
      ret = 1;
    } else {
      ctx->ctrl_thread_inited = 1;
    }
  }
  SENSOR_LOGI("ret %ld", ret);
  return static_cast<int32_t>(ret);
}

// The mutex goes only after the thread that locks it. With the flag back at 0, load_word and
// store_word access their words directly and send refuses new messages.
void destroy_ctrl_thread(sensor_drv_context* ctx) {
  if (ctx->ctrl_thread_inited != 1) return;
  send(ctx, SENSOR_CTRL_EVT_EXIT, 0, nullptr, 0, kSync);
  cmr_thread_destroy(ctx->ctrl_thread);
  ctx->ctrl_thread = nullptr;
  sem_destroy(&ctx->sem);
  pthread_mutex_destroy(&ctx->mutex);
  ctx->ctrl_thread_inited = 0;
}

// Releases what a failed open holds, thread and device included.
void release_failed_open(sensor_drv_context* ctx) {
  // The OTP and focus instances go while the device handle still exists. Each step checks its own
  // handle or flag, so this works however far the open got, for example when the thread was never
  // created.
  sensor_otp_module_deinit(ctx);
  sensor_af_deinit(ctx);
  destroy_ctrl_thread(ctx);
  if (ctx->hw_handle != nullptr) hw_sensor_drv_delete(ctx->hw_handle);
  ctx->hw_handle = nullptr;
  ctx->hw_drv_handle = nullptr;
}

int32_t sensor_drv_open(sensor_drv_context* ctx, uint32_t slot) {
  ScopedTrace trace("sensor_drv_open");
  // Set ahead of identification and taken back on each failing path below, so a failed open does
  // not leave the context marked as inited.
  ctx->sensor_inited = 1;
  int32_t ret = sensor_drv_ic_identify(ctx, slot, 0);
  if (ret != 0) {
    SENSOR_LOGE("sensor drv open failed");
    ctx->sensor_inited = 0;
    return ret;
  }
  sensor_af_init(ctx);
  // Only queues mode 0. The register writes happen on the control thread while the open goes on,
  // so a failure here means the message was not sent, not that the mode was refused.
  ret = send(ctx, SENSOR_CTRL_EVT_SETMODE, 0, reinterpret_cast<void*>(uintptr_t{ctx->autotest == 1}), 0, kAsync);
  if (ret != 0) {
    SENSOR_LOGE("sensor init register mode failed");
    // Power goes off before sensor_ic_delete, which clears the instance handle that the power
    // operation is called with.
    sensor_power_on(ctx, 0);
    sensor_i2c_deinit(ctx, ctx->sensor_id);
    sensor_ic_delete(ctx);
    ctx->sensor_inited = 0;
    return ret;
  }
  sensor_otp_module_init(ctx);
  sensor_module_cfg* mod = ctx->module;
  if (mod != nullptr && ctx->sensor_info_ptr != nullptr && ctx->sensor_info_ptr->image_format == kImageFormatRaw) {
    uint8_t vendor_id = 0;
    if (mod->otp_drv != nullptr) {
      // Zeroed memory leaves data null, so with type 1 the thread reads, parses and calibrates
      // using a null parse argument. alloc_flag 1 hands the buffer over with the message, so it is
      // freed here only when the send failed.
      auto* cmd = static_cast<sensor_otp_cmd*>(std::calloc(1, sizeof(sensor_otp_cmd)));
      if (cmd == nullptr) {
        SENSOR_LOGE("otp cmd buffer alloc failed!");
      } else {
        cmd->type = 1;
        if (send(ctx, SENSOR_CTRL_EVT_CFGOTP, 0, cmd, 1, kSync) != 0) std::free(cmd);
      }
      // Passes on the raw data held by the OTP instance, so the command above is sent with kSync
      // to be done with it first.
      sensor_set_otp_data(ctx);
      auto control = reinterpret_cast<otp_op_control>(mod->otp_drv->ops[OTP_OP_CONTROL]);
      // Asks the OTP driver for the vendor id. Without a driver, an instance or a control
      // operation it stays 0, and sensor_set_raw_infor is called with that.
      if (control != nullptr && ctx->otp_drv_handle != nullptr) control(ctx->otp_drv_handle, 1, &vendor_id);
    } else {
      SENSOR_LOGI("otp_drv_entry not configured:mod:%p,otp_drv:%p", static_cast<void*>(mod),
                  static_cast<void*>(mod->otp_drv));
    }
    sensor_set_raw_infor(ctx, vendor_id);
    sensor_set_export_Info(ctx);
    // A fresh context has stream_on at 0, and sensor_stream_off would then return 255 without
    // calling the plug-in. Claiming a running stream makes the stop command really go out, and the
    // word ends at 0 again.
    store_word(ctx, &ctx->stream_on, 1);
    sensor_stream_off(ctx);
    SENSOR_LOGI("open success");
  }
  if (ctx->autotest == 1) send(ctx, SENSOR_CTRL_EVT_SETMODONE, 0, nullptr, 0, kSyncModeDone);
  return 0;
}

}  // namespace

// Reads a word the control thread may be changing. With no thread there is neither a second writer
// nor a mutex to lock, so it reads directly. The mutex is not recursive, so do not call this while
// holding it.
uint32_t load_word(sensor_drv_context* ctx, const uint32_t* word) {
  if (!ctx->ctrl_thread_inited) return *word;
  pthread_mutex_lock(&ctx->mutex);
  uint32_t value = *word;
  pthread_mutex_unlock(&ctx->mutex);
  return value;
}

void store_word(sensor_drv_context* ctx, uint32_t* word, uint32_t value) {
  if (!ctx->ctrl_thread_inited) {
    *word = value;
    return;
  }
  pthread_mutex_lock(&ctx->mutex);
  *word = value;
  pthread_mutex_unlock(&ctx->mutex);
}

// Type 0 reads, 1 reads, parses and calibrates, 2 writes and 3 passes control_code on; other types
// do nothing. Callers get no result, only the log line when parsing fails.
void sensor_otp_process(sensor_drv_context* ctx, uint8_t type, uint8_t control_code, void* data) {
  ScopedTrace trace("sensor_otp_process");
  sensor_module_cfg* mod = ctx->module;
  if (mod == nullptr || mod->otp_drv == nullptr || ctx->otp_drv_handle == nullptr) return;
  sensor_op* ops = mod->otp_drv->ops;
  void* handle = ctx->otp_drv_handle;
  auto call_data = [&](int slot, void* param) {
    auto fn = reinterpret_cast<otp_op_data>(ops[slot]);
    // An operation the driver lacks counts as success, so type 1 still reaches calibration when
    // there is no parse step. A parse that returns nonzero ends the sequence before calibration.
    return fn != nullptr ? fn(handle, param) : 0;
  };
  switch (type) {
    case 0: call_data(OTP_OP_READ, data); break;
    case 1: {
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

void sensor_otp_module_deinit(sensor_drv_context* ctx) {
  SENSOR_LOGI("in");
  sensor_module_cfg* mod = ctx->module;
  if (mod != nullptr && mod->otp_drv != nullptr && ctx->otp_drv_handle != nullptr) {
    auto destroy = reinterpret_cast<otp_op_handle>(mod->otp_drv->ops[OTP_OP_DELETE]);
    if (destroy != nullptr) destroy(ctx->otp_drv_handle);
    // Clearing the handle makes a repeated call harmless: it takes the other branch and only logs.
    ctx->otp_drv_handle = nullptr;
  } else {
    SENSOR_LOGI("Don't has otp instance,no need to release");
  }
  SENSOR_LOGI("out");
}

// Needs ctx->module to find the delete operation, so it must run before sensor_context_deinit
// clears that pointer. The handle is dropped even when the driver reports a failure.
void sensor_af_deinit(sensor_drv_context* ctx) {
  sensor_module_cfg* mod = ctx->module;
  auto destroy = mod != nullptr && mod->af_dev != nullptr ? reinterpret_cast<vcm_op_delete>(mod->af_dev->ops[VCM_OP_DELETE])
                                                          : nullptr;
  if (destroy != nullptr && ctx->af_drv_handle != nullptr) {
    int ret = destroy(ctx->af_drv_handle, nullptr);
    ctx->af_drv_handle = nullptr;
    if (ret == 0) SENSOR_LOGI("X:");
  } else {
    SENSOR_LOGI("AF_DEINIT:Don't register af driver,return directly");
  }
}

// A context that never got a sensor id holds SENSOR_PHY_NUM and ends in the last branch without
// touching the bus. i2c_inited is cleared whatever the result, so the bus is released once per
// init.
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

// The delete operation is found through sensor_info_ptr, so call this before that pointer is
// cleared; without it the instance handle is kept.
void sensor_ic_delete(sensor_drv_context* ctx) {
  if (ctx->sns_ic_drv_handle == nullptr) return;
  if (ctx->sensor_info_ptr == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, null pointer \n");
    return;
  }
  auto destroy = sensor_op_at<sensor_op_delete>(ctx, SENSOR_OP_DELETE);
  if (destroy != nullptr && destroy(ctx->sns_ic_drv_handle, nullptr) != 0)
    SENSOR_LOGE("sensor ic delete handle failed");
  ctx->sns_ic_drv_handle = nullptr;
}

// Returns the plug-in's result, 1 when the operation is missing or the sensor is not inited, and
// 255 when no stream was running and the plug-in was not called.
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
  // Refreshes the static copy before the stop, so the copy shows stream_on as it was on entry.
  sensor_set_cxt_common(ctx);
  int32_t ret = 255;
  if (load_word(ctx, &ctx->stream_on) == 1) ret = off(ctx->sns_ic_drv_handle, ctx->stream_param);
  store_word(ctx, &ctx->stream_on, 0);
  SENSOR_LOGI("X %d", ret);
  return ret;
}

sensor_export_info* static_copy_info() {
  std::lock_guard<std::mutex> lock(g_cxt_copy_lock);
  return g_cxt_copy.sensor_inited ? &g_cxt_copy.export_info : nullptr;
}

}  // namespace camera_sensor

using namespace camera_sensor;

extern "C" {

// Returns 2 for a null context, 1 when the thread or device cannot be made, else 0. After a 1 the
// thread may still be running; sensor_open_common cleans up through release_failed_open.
int32_t sensor_context_init(struct sensor_drv_context* ctx, uint32_t slot, uint32_t autotest, uint32_t with_thread) {
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  // Wipes every handle and flag without releasing anything, so the context must not own a live
  // thread or device here. The assignments below set the fields whose idle value is not zero.
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->i2c_addr = 255;
  ctx->fd = -1;
  ctx->sensor_mode = kNoMode;
  ctx->autotest = autotest;
  ctx->sensor_id = SENSOR_PHY_NUM;
  if (with_thread && create_ctrl_thread(ctx) != 0) {
    SENSOR_LOGE("Failed to create sensor ctrl thread");
    return 1;
  }
  hw_drv_init_para input{slot, ctx};
  cmr_handle hw = nullptr;
  int32_t fd = hw_sensor_drv_create(&input, &hw);
  if (fd == -1 || hw == nullptr) {
    SENSOR_LOGE("hw sensor drv create error id = %d", static_cast<int>(slot));
    if (hw != nullptr) hw_sensor_drv_delete(hw);
    return 1;
  }
  ctx->hw_handle = hw;
  ctx->hw_drv_handle = hw;
  ctx->fd = fd;
  if (with_thread) {
    sensor_init_log_level();
    sensor_init_defaul_exif(ctx);
  }
  // A slot out of range still returns 0 but leaves these pointers null, which the plug-in helpers
  // check for.
  if (slot < SENSOR_PHY_NUM) {
    ctx->module = module_record(slot);
    ctx->xml_cfg = xml_holder(slot);
    ctx->slot_index_ptr = slot_index_byte(slot);
    ctx->sensor_info_ptr = ctx->module->sensor_info_ptr;
  }
  return 0;
}

int32_t sensor_context_deinit(struct sensor_drv_context* ctx, uint32_t with_thread) {
  if (ctx == nullptr) return 2;
  if (with_thread) {
    // The thread ends first so that no queued request can run against the context during the steps
    // below, which still need the device handle, the plug-in table and the sensor id.
    destroy_ctrl_thread(ctx);
    sensor_stream_off(ctx);
    hw_sensor_mipi_deinit(ctx->hw_handle);
    SENSOR_LOGI("id %d", static_cast<int>(ctx->sensor_id));
    sensor_i2c_deinit(ctx, ctx->sensor_id);
    if (ctx->sensor_inited == 1) sensor_power_on(ctx, 0);
    sensor_ic_delete(ctx);
  }
  if (ctx->hw_handle != nullptr) hw_sensor_drv_delete(ctx->hw_handle);
  ctx->hw_drv_handle = nullptr;
  ctx->module = nullptr;
  ctx->hw_handle = nullptr;
  ctx->xml_cfg = nullptr;
  ctx->sensor_inited = 0;
  ctx->slot_index_ptr = nullptr;
  ctx->sensor_info_ptr = nullptr;
  return 0;
}

// Opens in one or two attempts: when the first sensor_drv_open fails, the slot is identified again
// and opened once more with the same context, thread and device. Only then is everything released
// and the last result returned.
int32_t sensor_open_common(struct sensor_drv_context* ctx, uint32_t phy_id, uint32_t autotest) {
  char bootmode[PROPERTY_VALUE_MAX];
  property_get("ro.bootmode", bootmode, "0");
  // In these two boot modes the hardware scan runs first, since the slot lookup below reads the
  // physical sensor table.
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
  // The OTP and focus drivers are reached through ctx->module, which sensor_context_deinit sets to
  // null.
  sensor_otp_module_deinit(ctx);
  sensor_af_deinit(ctx);
  sensor_context_deinit(ctx, 1);
  SENSOR_LOGI("X");
  return 0;
}

int32_t sensor_set_mode_common(struct sensor_drv_context* ctx, uint32_t mode) {
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  // A return of 0 means the request was queued, not that the mode is set.
  return send(ctx, SENSOR_CTRL_EVT_SETMODE, mode, reinterpret_cast<void*>(uintptr_t{1}), 0, kAsync);
}

int32_t sensor_set_mode_done_common(struct sensor_drv_context* ctx) {
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  return send(ctx, SENSOR_CTRL_EVT_SETMODONE, 0, nullptr, 0, kSyncModeDone);
}

int32_t sensor_stream_ctrl_common(struct sensor_drv_context* ctx, uint32_t on_off) {
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  // Sent with kSync, but the result still tells only whether the message was sent.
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

// Returns the plug-in's result, 1 when the operation is missing or the sensor is not inited, and
// 255 when stream_on was already set and nothing was called. stream_on becomes 1 only after a
// result of 0, so a failed start can be tried again.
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
    // A nonzero parameter is also written into the instance, so a plug-in's handle must point to a
    // sensor_ic_drv_cxt.
    if (ctx->stream_param != 0 && ctx->sns_ic_drv_handle != nullptr)
      static_cast<sensor_ic_drv_cxt*>(ctx->sns_ic_drv_handle)->stream_param = ctx->stream_param;
    ret = on(ctx->sns_ic_drv_handle, ctx->stream_param);
    if (ret == 0) {
      store_word(ctx, &ctx->stream_on, 1);
      char trigger[PROPERTY_VALUE_MAX];
      property_get("persist.vendor.cam.sensor.info", trigger, "0");
      // Setting the property to "trigger" asks for a summary of the running mode. The answer
      // replaces the request in the same property, so once it is stored later starts skip this
      // block.
      if (std::strcmp(trigger, "trigger") == 0) {
        SENSOR_LOGI("trigger E\n");
        uint32_t mode = load_word(ctx, &ctx->sensor_mode);
        const sensor_module_info* mod = module_info_of(ctx);
        auto* trim = static_cast<const sensor_trim_info*>(sensor_ic_get_data(ctx, SENSOR_CMD_GET_TRIM_TAB));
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

void sensor_set_cxt_common(struct sensor_drv_context* ctx) {
  if (ctx == nullptr) return;
  // Lock order is the copy lock, then the context's mutex; taking them the other way round
  // elsewhere could deadlock. The copied bytes include the mutex and semaphore, which cannot be
  // used through a copy.
  std::lock_guard<std::mutex> lock(g_cxt_copy_lock);
  if (ctx->ctrl_thread_inited) pthread_mutex_lock(&ctx->mutex);
  std::memcpy(static_cast<void*>(&g_cxt_copy), ctx, sizeof g_cxt_copy);
  if (ctx->ctrl_thread_inited) pthread_mutex_unlock(&ctx->mutex);
}

int32_t Sensor_set_calibration(uint32_t value) {
  std::lock_guard<std::mutex> lock(g_cxt_copy_lock);
  // Changes only the static copy; the next sensor_set_cxt_common replaces the value with the
  // context's own.
  g_cxt_copy.calibration = value;
  return 0;
}

struct sensor_drv_context* sensor_get_dev_cxt(void) { return &g_cxt_copy; }
struct sensor_drv_context* sensor_get_dev_cxt_Ex(void) { return &g_cxt_copy; }

// Stores each blank-separated word in its own 4-byte place, padded with zeros, and returns the
// bytes stored. A file with "12 7 255" gives three places and returns 12. dest must have room for
// 4 bytes per word. A return of 0 covers an empty file and errors, and after a too long word dest
// keeps the words before it.
uint32_t read_txt_file(const char* path, void* dest) {
  // The HAL names the file by its phone path.
  FILE* file = path != nullptr ? std::fopen(platform::device_path(path), "r") : nullptr;
  if (file == nullptr) {
    SENSOR_LOGE("dualotp read failed!");
    return 0;
  }
  if (dest == nullptr) {
    SENSOR_LOGE("dualotp data malloc failed!");
    std::fclose(file);
    return 0;
  }
  auto* out = static_cast<char*>(dest);
  uint32_t stored = 0;
  char word[5];
  // A word of 4 or more characters would overrun its 4-byte place.
  while (std::fscanf(file, "%4s", word) == 1) {
    size_t len = std::strlen(word);
    if (len > 3) {
      SENSOR_LOGE("dualotp word too long at byte %u", stored);
      std::fclose(file);
      return 0;
    }
    std::memset(out + stored, 0, 4);
    std::memcpy(out + stored, word, len);
    stored += 4;
  }
  std::fclose(file);
  SENSOR_LOGI("dualotp read_bytes=%d ", static_cast<int>(stored));
  return stored;
}

}  // extern "C"
