// What the ISP and the HAL call on an open sensor: the callbacks of the ISP
// table, the ioctl dispatcher with the multi-sensor AE write, the EXIF
// setter, and the getters of the exported block (also through the static
// copy).
#include "camera_sensor/src/isp/sensor_isp.h"

#include <cstdlib>
#include <cstring>

#include "camera_sensor/src/core/context_state.h"
#include "camera_sensor/src/core/exif_record.h"
#include "camera_sensor/src/core/plugin_calls.h"
#include "camera_sensor/src/core/sensor_slots.h"
#include "camera_sensor/src/sensor_log.h"
#include "camera_sensor/src/sensor_tables.h"

// Gives the ISP and the HAL their entry points to an open sensor, with the driver context as the
// handle. The ISP calls through the table that fill_isp_ioctl_ops writes; sensor_drv_ioctl instead
// routes by command range to the OTP, sensor or autofocus driver. Sensor operations go through
// sensor_slot_op, which finds the driver's function in its slot. A multi-sensor exposure request
// first collects register data from each sensor's own context, then sends it as one combined I2C
// record. In most entry points 2 means a null context and 1 a missing driver or failed call.
#define SENSOR_LOG_TAG "sns_drv_u"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {
namespace {

// These two limits size the stack arrays in write_multi_ae: 3 sensors of 64 register pairs each.
constexpr uint32_t kMaxAeSensors = 3;
constexpr uint32_t kMaxAePairs = 64;

// Returns the driver table only if the module, its autofocus device and the opened driver handle
// all exist, so callers may use both the table and the handle without more checks.
vcm_drv_entry* af_entry(sensor_drv_context* ctx) {
  sensor_module_cfg* mod = ctx->module;
  if (mod == nullptr || mod->af_dev == nullptr || ctx->af_drv_handle == nullptr) {
    SENSOR_LOGE("af driver not exist,return directly");
    return nullptr;
  }
  return mod->af_dev;
}

// Passes the driver's own result through when the slot is filled. A null message makes an empty
// slot return 1 without logging.
int32_t sensor_slot_op(cmr_handle handle, int slot, uintptr_t param, const char* missing) {
  auto* ctx = static_cast<sensor_drv_context*>(handle);
  if (ctx == nullptr || ctx->sensor_info_ptr == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  auto op = sensor_op_at<sensor_op_param>(ctx, slot);
  if (op == nullptr) {
    if (missing != nullptr) SENSOR_LOGE("%s", missing);
    return 1;
  }
  return op(ctx->sns_ic_drv_handle, param);
}

// Prefers the record owned by the sensor driver and falls back to the one in the context, so the
// result is not null for a valid context. The setter and the getter both use it and therefore
// reach the same record.
sensor_exif_info* exif_of(sensor_drv_context* ctx) {
  auto* exif = static_cast<sensor_exif_info*>(sensor_ic_get_data(ctx, SENSOR_CMD_GET_EXIF));
  if (exif == nullptr) {
    SENSOR_LOGD("the fun is null, set it to default");
    exif = &ctx->exif_info;
  }
  return exif;
}

// Works in two passes: read the exposure data of every requested sensor, then pack it. Nothing is
// sent until all reads and limits have passed, so an error leaves the sensors without a partial
// update from here.
int32_t write_multi_ae(sensor_drv_context* ctx, const sensor_multi_ae_entry* request) {
  // The count travels in the first entry, so the request must have at least one entry, and as many
  // as this number says.
  uint32_t n = request[0].word2;
  if (n > SENSOR_PHY_NUM) {
    SENSOR_LOGE("multi ae: %u sensors, more than the %d slots", n, SENSOR_PHY_NUM);
    return 1;
  }
  sensor_aec_info* info[SENSOR_PHY_NUM] = {};
  for (uint32_t k = 0; k < n; ++k) {
    const sensor_multi_ae_entry& e = request[k];
    sensor_aec_request req{e.b, e.c, e.d, e.e, e.a, nullptr};
    SENSOR_LOGD("read aec i %u count %d handle %p", k, static_cast<int>(n), e.ctx);
    // Each read uses the context named in its entry, not the one this call was made on; the first
    // failure ends the request with that driver's code.
    int32_t ret = sensor_ic_read_aec_info(e.ctx, &req);
    if (ret != 0) return ret;
    info[k] = req.aec_info;
  }
  // All n sensors are read but at most 3 are packed: with n of 4 the last one's data is left out.
  uint32_t used = n < kMaxAeSensors ? n : kMaxAeSensors;
  uint16_t slot_ids[kMaxAeSensors] = {}, words[3][kMaxAeSensors] = {};
  uint16_t pairs[kMaxAeSensors][kMaxAePairs * 2] = {};
  sensor_multi_i2c_info record{};
  for (uint32_t k = 0; k < used; ++k) {
    const sensor_aec_info* a = info[k];
    if (a == nullptr) {
      SENSOR_LOGE("multi ae: sensor %u gave no aec information", k);
      return 1;
    }
    uint32_t phy = request[k].phy_id;
    // An id outside the table gives SENSOR_ID_NONE instead of indexing past the end.
    slot_ids[k] = static_cast<uint16_t>(phy < SENSOR_PHY_NUM ? phy_sensor_table()[phy].slot_id : SENSOR_ID_NONE);
    for (int w = 0; w < 3; ++w) words[w][k] = a->words[w];
    // The fourth table first, then the first three (the phone's order).
    const sensor_aec_reg_table* tables[4] = {a->tables[3], a->tables[0], a->tables[1], a->tables[2]};
    uint32_t total = 0;
    // Summed before copying, because the limit check below is what keeps the copies within the 64
    // pairs of this sensor's row.
    for (const sensor_aec_reg_table* t : tables) total += t != nullptr ? t->count : 0;
    if (total > kMaxAePairs) {
      SENSOR_LOGE("multi ae: sensor %u has %u register pairs, more than %u", k, total, kMaxAePairs);
      return 1;
    }
    uint32_t at = 0;
    for (const sensor_aec_reg_table* t : tables) {
      if (t == nullptr || t->count == 0 || t->pairs == nullptr) continue;
      // A pair is two 16-bit words, so a table of 5 pairs copies 20 bytes, and with 3 pairs
      // already stored it starts at word 6.
      std::memcpy(&pairs[k][at * 2], t->pairs, t->count * 2 * sizeof(uint16_t));
      at += t->count;
    }
    // The record points into the arrays of this stack frame, so it must be used up before the
    // function returns.
    record.reg_list[k] = {pairs[k], static_cast<uint16_t>(total)};
  }
  record.slot_ids = {slot_ids, static_cast<uint16_t>(used)};
  for (int w = 0; w < 3; ++w) record.words[w] = {words[w], static_cast<uint16_t>(used)};
  // The combined write goes out once, through the device handle of the context the call was made
  // on.
  return hw_sensor_muti_i2c_write(ctx->hw_handle, &record);
}

int32_t sensor_ic_ioctl(sensor_drv_context* ctx, uint32_t cmd, void* arg) {
  switch (cmd) {
    case SENSOR_IOCTL_MULTI_AE:
      if (ctx->sensor_info_ptr == nullptr || arg == nullptr) {
        SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
        return 2;
      }
      return write_multi_ae(ctx, static_cast<const sensor_multi_ae_entry*>(arg));
    case SENSOR_IOCTL_PARSE_EBD:
      SENSOR_LOGD("ebd ptr %p\n", arg);
      return sensor_ic_control(ctx, SENSOR_CTRL_PARSE_EBD, arg);
    case SENSOR_IOCTL_3DNR_THRESHOLD:
      SENSOR_LOGD("3dnr threshold ptr %p\n", arg);
      return sensor_ic_control(ctx, SENSOR_CTRL_3DNR_THRESHOLD, arg);
    // Unknown commands in this range are ignored and reported as success.
    default: return 0;
  }
}

}  // namespace

// The positions are fixed by the reader of the table, which needs room for 18 entries. Entry 7 is
// not written and keeps its earlier content, as do 12 and 14 to 16 when no autofocus device is
// configured.
void fill_isp_ioctl_ops(sensor_drv_context* ctx, void** ops) {
  ops[0] = ctx;
  ops[1] = reinterpret_cast<void*>(&sensor_af_set_pos);
  ops[2] = reinterpret_cast<void*>(&sensor_af_get_pos_info);
  ops[3] = reinterpret_cast<void*>(&sensor_ic_write_ae_value);
  ops[4] = reinterpret_cast<void*>(&sensor_ic_write_gain);
  ops[5] = nullptr;
  ops[6] = reinterpret_cast<void*>(&sensor_hw_write_i2c);
  ops[8] = reinterpret_cast<void*>(&sensor_ic_ex_write_exposure);
  ops[9] = reinterpret_cast<void*>(&sensor_ic_read_aec_info);
  ops[10] = reinterpret_cast<void*>(&sensor_muti_i2c_write);
  sensor_module_cfg* mod = ctx->module;
  if (mod != nullptr && mod->af_dev != nullptr) {
    ops[11] = reinterpret_cast<void*>(&sensor_af_set_pos);
    ops[12] = nullptr;
    ops[13] = reinterpret_cast<void*>(&sensor_af_get_pos);
    ops[14] = ops[15] = ops[16] = nullptr;
  } else {
    SENSOR_LOGI("af_drv_entry not configured:module:%p,af_dev:%p", static_cast<void*>(mod),
                mod != nullptr ? static_cast<void*>(mod->af_dev) : nullptr);
    ops[11] = nullptr;
    ops[13] = nullptr;
  }
  ops[17] = reinterpret_cast<void*>(&sensor_drv_ioctl);
}

}  // namespace camera_sensor

using namespace camera_sensor;

extern "C" {

int32_t sensor_af_set_pos(cmr_handle handle, uint32_t position) {
  auto* ctx = static_cast<sensor_drv_context*>(handle);
  if (ctx == nullptr) return 2;
  vcm_drv_entry* af = af_entry(ctx);
  if (af == nullptr) return 1;
  auto set_pos = reinterpret_cast<vcm_op_set_pos>(af->ops[VCM_OP_SET_POS]);
  if (set_pos == nullptr) {
    SENSOR_LOGE("set_pos is null please check your af driver.");
    return 1;
  }
  // The position is cut to its low 16 bits, and any driver error becomes 1.
  return set_pos(ctx->af_drv_handle, static_cast<uint16_t>(position)) != 0 ? 1 : 0;
}

int32_t sensor_af_get_pos_info(cmr_handle handle, void* arg) {
  auto* ctx = static_cast<sensor_drv_context*>(handle);
  if (ctx == nullptr) return 2;
  vcm_drv_entry* af = af_entry(ctx);
  if (af == nullptr) return 1;
  auto control = reinterpret_cast<vcm_op_control>(af->ops[VCM_OP_CONTROL]);
  // A driver without a control function counts as success, and the caller's argument stays
  // unchanged.
  if (control == nullptr) return 0;
  return control(ctx->af_drv_handle, 0x203, arg) != 0 ? 1 : 0;
}

// Returns 0 without touching *position when the driver has no such function, so the caller should
// set a value beforehand.
int32_t sensor_af_get_pos(cmr_handle handle, uint16_t* position) {
  auto* ctx = static_cast<sensor_drv_context*>(handle);
  if (ctx == nullptr) return 2;
  vcm_drv_entry* af = af_entry(ctx);
  if (af == nullptr) return 1;
  auto get_pos = reinterpret_cast<vcm_op_get_pos>(af->ops[VCM_OP_GET_POS]);
  if (get_pos == nullptr) return 0;
  return get_pos(ctx->af_drv_handle, position) != 0 ? 1 : 0;
}

int32_t sensor_ic_write_ae_value(cmr_handle handle, uintptr_t param) {
  return sensor_slot_op(handle, SENSOR_OP_WRITE_AE, param, "write_ae_value is NULL,return");
}

int32_t sensor_ic_write_gain(cmr_handle handle, uintptr_t param) {
  return sensor_slot_op(handle, SENSOR_OP_WRITE_GAIN, param, "write_gain is NULL,return");
}

int32_t sensor_ic_ex_write_exposure(cmr_handle handle, uintptr_t param) {
  return sensor_slot_op(handle, SENSOR_OP_EX_WRITE_EXP, param, "ex_write_exp is NULL,return");
}

// An empty slot is silent here and shows only as a result of 1, which also stops write_multi_ae.
int32_t sensor_ic_read_aec_info(cmr_handle handle, void* param) {
  return sensor_slot_op(handle, SENSOR_OP_READ_AEC, reinterpret_cast<uintptr_t>(param), nullptr);
}

int32_t sensor_hw_write_i2c(cmr_handle handle, uint16_t slave_addr, uint8_t* buffer, uint16_t count) {
  auto* ctx = static_cast<sensor_drv_context*>(handle);
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  return hw_sensor_write_i2c(ctx->hw_handle, slave_addr, buffer, count);
}

int32_t sensor_muti_i2c_write(cmr_handle handle, struct sensor_multi_i2c_info* info) {
  auto* ctx = static_cast<sensor_drv_context*>(handle);
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  if (info == nullptr) {
    SENSOR_LOGE("ERROR: NULL pointer detected aec_i2c_info");
    return 1;
  }
  return hw_sensor_muti_i2c_write(ctx->hw_handle, info);
}

// Ranges pick the driver: below 0x100 OTP, 0x100 to 0x1ff the sensor, 0x200 to 0x2ff autofocus.
// Commands from 0x300 up do nothing and return 0. The module must be present for all of them, even
// for sensor commands that do not use it.
int32_t sensor_drv_ioctl(cmr_handle handle, uint32_t cmd, void* arg) {
  auto* ctx = static_cast<sensor_drv_context*>(handle);
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  SENSOR_LOGD("E:cmd:0x%x", cmd);
  sensor_module_cfg* mod = ctx->module;
  if (mod == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, null pointer \n");
    return 1;
  }
  int32_t ret = 0;
  if (cmd >= 0x200 && cmd <= 0x2ff) {
    if (mod->af_dev == nullptr || ctx->af_drv_handle == nullptr) {
      SENSOR_LOGE("af driver,return directly");
      return 1;
    }
    auto control = reinterpret_cast<vcm_op_control>(mod->af_dev->ops[VCM_OP_CONTROL]);
    // The conditional covers the whole expression, so a missing control function gives 0 and any
    // autofocus error gives 1.
    ret = control != nullptr && control(ctx->af_drv_handle, cmd, arg) != 0 ? 1 : 0;
  } else if (cmd >= 0x100 && cmd <= 0x1ff) {
    ret = sensor_ic_ioctl(ctx, cmd, arg);
  } else if (cmd < 0x100) {
    if (mod->otp_drv == nullptr || ctx->otp_drv_handle == nullptr) {
      SENSOR_LOGE("otp driver,return directly");
      return 1;
    }
    auto control = reinterpret_cast<otp_op_control>(mod->otp_drv->ops[OTP_OP_CONTROL]);
    // The OTP driver's result is passed on as it is, not reduced to 0 or 1 like the autofocus one.
    ret = control != nullptr ? control(ctx->otp_drv_handle, cmd, arg) : 0;
  }
  SENSOR_LOGD("X:");
  return ret;
}

// Exposure given in lines is turned into nanoseconds here, since the line time is in the exported
// block, which sensor_set_export_Info must have filled. Other types go straight to exif_set.
int32_t sensor_set_exif_common(struct sensor_drv_context* ctx, uint32_t type, uint32_t value) {
  if (ctx == nullptr || ctx->sensor_info_ptr == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  sensor_exif_info* exif = exif_of(ctx);
  uint64_t v = value;
  if (type == kExifExposureLines) {
    uint32_t mode = load_word(ctx, &ctx->sensor_mode);
    // Mode 0 has no line time of its own to use here, so mode 1 stands in; a mode past the table
    // gives a line time of 0 and so an exposure of 0.
    if (mode == 0) mode = 1;
    uint32_t line_time = mode < SENSOR_MODE_NUM ? ctx->export_info.mode_info[mode].line_time : 0;
    // Widened before multiplying: 500,000 lines of 10,000 ns make 5,000,000,000, which does not
    // fit in 32 bits.
    v = static_cast<uint64_t>(value) * line_time;
    type = kExifExposureNs;
  }
  exif_set(exif, type, v);
  return 0;
}

// Hands out a pointer to the live record, not a copy, so later calls to sensor_set_exif_common
// show through it.
int32_t sensor_get_exif_common(struct sensor_drv_context* ctx, struct sensor_exif_info** out) {
  if (ctx == nullptr || out == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  *out = exif_of(ctx);
  return 0;
}

int32_t sensor_get_info_common(struct sensor_drv_context* ctx, struct sensor_export_info** out) {
  if (ctx == nullptr || out == nullptr) {
    SENSOR_LOGE("zero pointer ");
    return 1;
  }
  // The block is part of the context and its address exists from the start, so this flag is what
  // keeps callers from reading it before initialization.
  if (!ctx->sensor_inited) {
    SENSOR_LOGE("sensor has not init");
    return 1;
  }
  *out = &ctx->export_info;
  SENSOR_LOGD("info = %p ", static_cast<void*>(*out));
  return 0;
}

struct sensor_export_info* Sensor_GetInfo(void) {
  sensor_export_info* info = static_copy_info();
  if (info == nullptr) {
    SENSOR_LOGE("sensor has not init");
    return nullptr;
  }
  SENSOR_LOGI("info=%p ", static_cast<void*>(info));
  return info;
}

// The id is ignored; the result is the same static copy that Sensor_GetInfo returns.
struct sensor_export_info* Sensor_GetInfo_withid(uint32_t) {
  sensor_export_info* info = static_copy_info();
  if (info == nullptr) {
    SENSOR_LOGI("sensor has not init");
    return nullptr;
  }
  SENSOR_LOGI("info=%lx ", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info)));
  return info;
}

int32_t sensor_get_flash_level(struct sensor_drv_context* ctx, void* record) {
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  int32_t ret = hw_sensor_get_flash_level(ctx->hw_handle, record);
  if (ret != 0) {
    SENSOR_LOGE("_Sensor_Device_GetFlashLevel failed, ret=%d \n", static_cast<int>(ret));
    // Any device failure becomes -1 here, while a null context gives 2.
    return -1;
  }
  return 0;
}

int32_t sensor_update_isparm_from_file(struct sensor_drv_context* ctx) {
  if (ctx == nullptr) return 1;
  return isp_raw_para_update_from_file(ctx->sensor_info_ptr, ctx->sensor_id);
}

int32_t _sensor_calil_lnc_param_recover(void*, void*) { return 0; }
int32_t _sensor_cali_lnc_param_update(void*, void*) { return 0; }
int32_t _sensor_cali_awb_param_update(void*, void*) { return 0; }
int32_t _sensor_cali_flashlight_param_update(void*, void*) { return 0; }
int32_t _sensor_cali_load_param(void*, void*) { return 0; }

}  // extern "C"
