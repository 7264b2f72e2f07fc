// What the ISP and the HAL call on an open sensor: the callbacks of the ISP
// table, the ioctl dispatcher with the multi-sensor AE write, the EXIF
// setter, and the getters of the exported block (also through the static
// copy).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "camera_sensor/src/sensor_drv.h"
#include "camera_sensor/src/sensor_log.h"
#include "camera_sensor/src/sensor_tables.h"

// Serves the ISP and the HAL on an open sensor context. fill_isp_ioctl_ops hands out a table of
// callbacks, with the context in slot 0; each callback casts its handle back to that context.
// Exposure, gain and AEC calls go through the sensor driver's op table, focus calls through the
// module's VCM entry, and I2C writes straight to the hardware handle. sensor_drv_ioctl picks
// between focus, sensor and OTP drivers by command range. The EXIF setter patches, by byte offset,
// the same record that the EXIF getter returns.
#define SENSOR_LOG_TAG "sns_drv_u"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {
namespace {

// Sizes the per-sensor arrays of one combined write; requests past the third are read but not
// written.
constexpr uint32_t kMaxAeSensors = 3;
// Register pairs one sensor may add; each pair takes two 16-bit words in the buffer.
constexpr uint32_t kMaxAePairs = 64;

// Gives the focus driver's entry only when both the entry and an opened handle exist. A single op
// in it may still be null, so callers check the op they need.
vcm_drv_entry* af_entry(sensor_drv_context* ctx) {
  sensor_module_cfg* mod = ctx->module;
  if (mod == nullptr || mod->af_dev == nullptr || ctx->af_drv_handle == nullptr) {
    SENSOR_LOGE("af driver not exist,return directly");
    return nullptr;
  }
  return mod->af_dev;
}

// Common path of the sensor ops: 2 for a missing context or sensor info, 1 for an op the driver
// lacks, otherwise the op's own result. A null message keeps a missing op out of the log.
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

// Maps 0 to 2 to 1, 3 to 0, 4 to 6 to 2, and anything larger to 255.
uint8_t light_code(uint32_t value) {
  if (value <= 2) return 1;
  if (value == 3) return 0;
  if (value <= 6) return 2;
  return 255;
}

// The record is handled as raw bytes, so fields are copied in and out instead of being read
// through typed pointers.
uint32_t get32(const sensor_exif_info* exif, size_t offset) {
  uint32_t v;
  std::memcpy(&v, exif->bytes + offset, sizeof v);
  return v;
}
void put32(sensor_exif_info* exif, size_t offset, uint32_t v) { std::memcpy(exif->bytes + offset, &v, sizeof v); }
void put16(sensor_exif_info* exif, size_t offset, uint16_t v) { std::memcpy(exif->bytes + offset, &v, sizeof v); }
// Reads, changes and writes back one 32-bit flag word, so the other 31 flags survive. The bit must
// be below 32.
void set_bit(sensor_exif_info* exif, size_t offset, unsigned bit, bool on) {
  uint32_t flags = get32(exif, offset);
  flags = on ? flags | (1u << bit) : flags & ~(1u << bit);
  put32(exif, offset, flags);
}

// Exposure time in seconds as a fraction, from nanoseconds.
void set_exposure(sensor_exif_info* exif, uint64_t v) {
  // Set up front and taken back for anything under a microsecond, in which case the old fraction
  // stays in the record but is flagged as not valid.
  set_bit(exif, 0, 0, true);
  if (v < 1000) {
    set_bit(exif, 0, 0, false);
    return;
  }
  uint64_t d = v / 1000;
  uint64_t numerator, denominator;
  // Up to one second the result is 1 over a rounded rate: 33333333 ns gives d = 33333 and a
  // denominator of 30, so 1/30.
  if (v <= 1000000999ull) {
    numerator = 1;
    denominator = static_cast<uint64_t>(1000000.0 / static_cast<double>(d) + 0.5);
  } else {
    uint64_t q = d > 1999999 ? (d - 1000000 - 1) / 1000000 : 0;
    uint64_t r = d - 1000000 * (q + 1);
    denominator = r != 0 ? 1000000 / r : 0;
    numerator = denominator * (q + 1);
  }
  // Turns the fraction back into nanoseconds to measure the rounding error. Above 100000 ns the
  // fraction is replaced by 1000 over a finer denominator: 600 ms first becomes 1/2, is 100 ms
  // off, and ends as 1000/1667; 2.5 s first becomes 4/2 and ends as 1000/400.
  uint64_t back = denominator != 0 ? numerator * 1000000000ull / denominator : 0;
  uint64_t diff = v > back ? v - back : back - v;
  if (diff > 100000) {
    numerator = 1000;
    denominator = static_cast<uint64_t>(1000000.0 / static_cast<double>(d) * 1000.0 + 0.5);
  }
  // Exposures of hours would round to nothing.
  if (denominator == 0) denominator = 1;
  put32(exif, 8, static_cast<uint32_t>(numerator));
  put32(exif, 12, static_cast<uint32_t>(denominator));
}

// Prefers the record the plug-in supplies and falls back to the one inside the context. The setter
// and the getter both go through here, so they agree on which record is current.
sensor_exif_info* exif_of(sensor_drv_context* ctx) {
  auto* exif = static_cast<sensor_exif_info*>(sensor_ic_get_data(ctx, SENSOR_CMD_GET_EXIF));
  if (exif == nullptr) {
    SENSOR_LOGD("the fun is null, set it to default");
    exif = &ctx->exif_info;
  }
  return exif;
}

// Works in two passes: every sensor's AEC data is read first, then one combined record is built
// and written. A failed read, a missing result or too many registers returns before the write, so
// no sensor gets a part of the update from here.
int32_t write_multi_ae(sensor_drv_context* ctx, const sensor_multi_ae_entry* request) {
  // The count sits in the first entry, so the request must hold at least one entry even when the
  // count is 0.
  uint32_t n = request[0].word2;
  // Keeps k inside info[], which has one place for each physical slot.
  if (n > SENSOR_PHY_NUM) {
    SENSOR_LOGE("multi ae: %u sensors, more than the %d slots", n, SENSOR_PHY_NUM);
    return 1;
  }
  sensor_aec_info* info[SENSOR_PHY_NUM] = {};
  for (uint32_t k = 0; k < n; ++k) {
    const sensor_multi_ae_entry& e = request[k];
    // The last member starts as null, so a driver that reports success without supplying data is
    // caught in the second pass.
    sensor_aec_request req{e.b, e.c, e.d, e.e, e.a, nullptr};
    SENSOR_LOGD("read aec i %u count %d handle %p", k, static_cast<int>(n), e.ctx);
    int32_t ret = sensor_ic_read_aec_info(e.ctx, &req);
    if (ret != 0) return ret;
    info[k] = req.aec_info;
  }
  // With five requests all five are read, but only the first three go into the record.
  uint32_t used = n < kMaxAeSensors ? n : kMaxAeSensors;
  // The record only points at these stack arrays, so they are valid just for the duration of the
  // write call at the end.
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
    // A physical id outside the table is passed on as SENSOR_ID_NONE cut to 16 bits, not refused.
    slot_ids[k] = static_cast<uint16_t>(phy < SENSOR_PHY_NUM ? phy_sensor_table()[phy].slot_id : SENSOR_ID_NONE);
    // Turns the data round: each list in the record holds one word for all sensors, not all the
    // words of one sensor.
    for (int w = 0; w < 3; ++w) words[w][k] = a->words[w];
    // The fourth table first, then the first three (the phone's order).
    const sensor_aec_reg_table* tables[4] = {a->tables[3], a->tables[0], a->tables[1], a->tables[2]};
    uint32_t total = 0;
    for (const sensor_aec_reg_table* t : tables) total += t != nullptr ? t->count : 0;
    // Checked before any copying, because this limit is what keeps the memcpy below inside the
    // sensor's 128 words. Counts of 10, 20, 30 and 10 add up to 70 and are refused.
    if (total > kMaxAePairs) {
      SENSOR_LOGE("multi ae: sensor %u has %u register pairs, more than %u", k, total, kMaxAePairs);
      return 1;
    }
    uint32_t at = 0;
    for (const sensor_aec_reg_table* t : tables) {
      if (t == nullptr || t->count == 0 || t->pairs == nullptr) continue;
      // Packs the tables back to back. If the first has 2 pairs, it fills words 0 to 3 and the
      // next one starts at word 4.
      std::memcpy(&pairs[k][at * 2], t->pairs, t->count * 2 * sizeof(uint16_t));
      at += t->count;
    }
    record.reg_list[k] = {pairs[k], static_cast<uint16_t>(total)};
  }
  record.slot_ids = {slot_ids, static_cast<uint16_t>(used)};
  for (int w = 0; w < 3; ++w) record.words[w] = {words[w], static_cast<uint16_t>(used)};
  return hw_sensor_muti_i2c_write(ctx->hw_handle, &record);
}

// Commands of the sensor range that aren't listed are ignored and count as success.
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
    default: return 0;
  }
}

}  // namespace

// The array needs room for 18 pointers. Slot 7 is never written, and slots 12 and 14 to 16 are
// written only when the module has a focus driver, so the caller's earlier values remain there.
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
  // Looks only at the configured entry, not at the opened handle; that is checked by af_entry on
  // each call, so the table can be filled before the focus driver is open.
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

// Any non-zero driver result is reduced to 1, so the driver's own code is lost to the caller. A
// missing op is an error here, unlike in the two position getters.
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
  // The driver takes 16 bits, so higher bits are dropped: 0x10005 moves to 5.
  return set_pos(ctx->af_drv_handle, static_cast<uint16_t>(position)) != 0 ? 1 : 0;
}

// Asks through the driver's general control op with a fixed command. Without that op it returns 0
// and leaves arg as it was.
int32_t sensor_af_get_pos_info(cmr_handle handle, void* arg) {
  auto* ctx = static_cast<sensor_drv_context*>(handle);
  if (ctx == nullptr) return 2;
  vcm_drv_entry* af = af_entry(ctx);
  if (af == nullptr) return 1;
  auto control = reinterpret_cast<vcm_op_control>(af->ops[VCM_OP_CONTROL]);
  if (control == nullptr) return 0;
  return control(ctx->af_drv_handle, 0x203, arg) != 0 ? 1 : 0;
}

int32_t sensor_af_get_pos(cmr_handle handle, uint16_t* position) {
  auto* ctx = static_cast<sensor_drv_context*>(handle);
  if (ctx == nullptr) return 2;
  vcm_drv_entry* af = af_entry(ctx);
  if (af == nullptr) return 1;
  auto get_pos = reinterpret_cast<vcm_op_get_pos>(af->ops[VCM_OP_GET_POS]);
  // Counts as success although *position isn't written, so callers should give it a starting
  // value.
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

// Passes no message, so a driver without this op gives a silent 1, which makes write_multi_ae
// stop.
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

// 0x200 to 0x2ff goes to the focus driver, 0x100 to 0x1ff to the sensor and anything below 0x100
// to the OTP driver. Commands from 0x300 up do nothing and return 0. A module record is required
// even for the sensor range.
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
    // A missing control op gives 0 and any driver failure gives 1, whereas the OTP branch below
    // passes the driver's result through unchanged.
    ret = control != nullptr && control(ctx->af_drv_handle, cmd, arg) != 0 ? 1 : 0;
  } else if (cmd >= 0x100 && cmd <= 0x1ff) {
    ret = sensor_ic_ioctl(ctx, cmd, arg);
  } else if (cmd < 0x100) {
    if (mod->otp_drv == nullptr || ctx->otp_drv_handle == nullptr) {
      SENSOR_LOGE("otp driver,return directly");
      return 1;
    }
    auto control = reinterpret_cast<otp_op_control>(mod->otp_drv->ops[OTP_OP_CONTROL]);
    ret = control != nullptr ? control(ctx->otp_drv_handle, cmd, arg) : 0;
  }
  SENSOR_LOGD("X:");
  return ret;
}

// The type selects both the fields and the flag that marks them valid. Types below 32 use the flag
// word at offset 0 with the type as bit number, and types 33 to 37 use the word at offset 4 with
// type minus 32; type 40 shares flag 0 with type 0. Unknown types change nothing and return 0.
int32_t sensor_set_exif_common(struct sensor_drv_context* ctx, uint32_t type, uint32_t value) {
  if (ctx == nullptr || ctx->sensor_info_ptr == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  sensor_exif_info* exif = exif_of(ctx);
  switch (type) {
    case 0: {
      uint32_t mode = load_word(ctx, &ctx->sensor_mode);
      if (mode == 0) mode = 1;
      // A mode outside the table gives a line time of 0, hence an exposure of 0, and set_exposure
      // then clears the flag.
      uint32_t line_time = mode < SENSOR_MODE_NUM ? ctx->export_info.mode_info[mode].line_time : 0;
      // Widened before multiplying: 500000 lines of 10000 ns make 5000000000, which doesn't fit in
      // 32 bits.
      set_exposure(exif, static_cast<uint64_t>(value) * line_time);
      break;
    }
    case 40: set_exposure(exif, value); break;
    case 1:
      put32(exif, 16, value);
      // The value is stored as hundredths, so 280 stands for 280/100.
      put32(exif, 20, 100);
      set_bit(exif, 0, 1, true);
      break;
    case 4:
      put32(exif, 544, 1);
      put32(exif, 548, 2);
      put32(exif, 284, 3);
      put16(exif, 288, static_cast<uint16_t>(value));
      // The fields are written either way, but the value 6 clears the flag, so a reader of the
      // flag skips them.
      set_bit(exif, 0, 4, value != 6);
      break;
    case 7:
      put32(exif, 828, value);
      put32(exif, 832, 10);
      set_bit(exif, 0, 7, true);
      break;
    case 8:
      put32(exif, 836, light_code(value));
      put32(exif, 840, light_code(value));
      set_bit(exif, 0, 8, true);
      break;
    case 10:
      put32(exif, 852, value);
      put32(exif, 856, 10);
      set_bit(exif, 0, 10, true);
      break;
    case 13: {
      // Indexed by the incoming value: 2 becomes 15, and anything from 7 up becomes 255.
      static const uint16_t kCodes[] = {0, 3, 15, 14, 2, 1, 10};
      put16(exif, 870, value < sizeof kCodes / sizeof kCodes[0] ? kCodes[value] : 255);
      set_bit(exif, 0, 13, true);
      break;
    }
    case 14:
      put16(exif, 872, static_cast<uint16_t>(value));
      set_bit(exif, 0, 14, true);
      break;
    case 30:
      put16(exif, 1736, value != 0 ? 1 : 0);
      set_bit(exif, 0, 30, true);
      break;
    case 33:
      put16(exif, 1750, value == 1 ? 3 : value == 0 ? 0 : 255);
      set_bit(exif, 4, 1, true);
      break;
    case 35:
    case 36:
    case 37:
      // Three neighbouring fields share this code: type 36 writes offset 1756 and sets bit 4 of
      // the second flag word.
      put16(exif, 1754 + 2 * (type - 35), light_code(value));
      set_bit(exif, 4, 3 + (type - 35), true);
      break;
    default: break;
  }
  return 0;
}

// Hands out the live record, not a copy, so later sensor_set_exif_common calls show through the
// pointer.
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
  // The block lives inside the context, so it is refused until initialisation is done, and the
  // pointer lasts no longer than the context.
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

// The id is ignored: whichever sensor is asked for, the answer is the same static copy that
// Sensor_GetInfo returns.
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
    // The hardware layer's code appears only in the log; callers see -1 for any failure.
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
