// What an open raw sensor tells the ISP (the exported block and the tuning
// data's trim summary), the calls into the sensor plug-in that the open and
// the stream make, and the context's EXIF defaults.
#include <cstring>
#include <initializer_list>

#include "camera_sensor/src/sensor_drv.h"
#include "camera_sensor/src/sensor_log.h"

// Gathers a sensor plug-in's tables into the context's exported block and passes commands to the
// plug-in. During a raw open, sensor_set_otp_data and sensor_set_raw_infor go through
// sensor_ic_control, and then sensor_set_export_Info fetches the resolution, trim and module
// tables with sensor_ic_get_data and has fill_mode merge them per mode. The stream code later
// takes its MIPI settings from that block. Operations are looked up through sensor_info_ptr, so it
// must be set first.
#define SENSOR_LOG_TAG "sns_drv_u"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {
namespace {

// Copies bytes because offsets need not be aligned: 1734, used below, is not a multiple of 4. The
// caller keeps the offset plus the size within the byte array.
void put32(sensor_exif_info* exif, size_t offset, uint32_t v) { std::memcpy(exif->bytes + offset, &v, sizeof v); }
void put16(sensor_exif_info* exif, size_t offset, uint16_t v) { std::memcpy(exif->bytes + offset, &v, sizeof v); }

// Expects m to be zeroed, since the branch without a trim does not set all fields.
void fill_mode(sensor_mode_info* m, uint32_t index, uint32_t sensor_format, const sensor_reg_tab_info& res,
               const sensor_trim_info& trim) {
  // An entry with neither registers nor a width is marked unused by the value 9. Entry 5 with a
  // null table and width 0 gets mode 9; with a null table but width 1600 it stays 5.
  m->mode = res.sensor_reg_tab_ptr == nullptr && res.width == 0 ? uint32_t{SENSOR_MODE_NUM} : index;
  m->width = res.width;
  m->height = res.height;
  // Without a complete trim size the whole frame is used, and line_time, bps_per_lane and
  // frame_line remain 0.
  if (trim.trim_width == 0 || trim.trim_height == 0) {
    m->trim_width = res.width;
    m->trim_height = res.height;
  } else {
    m->trim_start_x = trim.trim_start_x;
    m->trim_start_y = trim.trim_start_y;
    m->trim_width = trim.trim_width;
    m->trim_height = trim.trim_height;
    m->line_time = trim.line_time;
    m->bps_per_lane = trim.bps_per_lane;
    m->frame_line = trim.frame_line;
  }
  // A sensor-wide format of 9 means that each mode brings its own; any other value applies to all
  // modes.
  m->image_format = sensor_format == 9 ? res.image_format : sensor_format;
  uint16_t scaler_half[2];
  std::memcpy(scaler_half, &trim.scaler_trim[1], sizeof scaler_half);
  // The second scaler word holds width and height as two 16-bit halves. If either is 0, the scaler
  // window becomes the trim area from origin 0, so a 4000 by 3000 trim gives the halves 4000 and
  // 3000.
  if (scaler_half[0] != 0 && scaler_half[1] != 0) {
    m->scaler_trim[0] = trim.scaler_trim[0];
    m->scaler_trim[1] = trim.scaler_trim[1];
  } else {
    m->scaler_trim[0] = 0;
    uint16_t size[2] = {m->trim_width, m->trim_height};
    std::memcpy(&m->scaler_trim[1], size, sizeof size);
  }
  m->out_width = m->trim_width;
  m->out_height = m->trim_height;
}

}  // namespace

int32_t sensor_ic_control(sensor_drv_context* ctx, uint32_t command, void* param) {
  auto control = sensor_op_at<sensor_op_control>(ctx, SENSOR_OP_CONTROL);
  // A plug-in without a control operation counts as success. The command lives on the stack, so it
  // is valid only during the call.
  if (control == nullptr) return 0;
  sensor_ctrl_cmd cmd{command, param};
  return control(ctx->sns_ic_drv_handle, &cmd);
}

void sensor_init_defaul_exif(sensor_drv_context* ctx) {
  SENSOR_LOGD("E");
  sensor_exif_info* exif = &ctx->exif_info;
  std::memset(exif, 0, sizeof *exif);
  uint32_t flags;
  std::memcpy(&flags, exif->bytes, sizeof flags);
  // The block was just zeroed, so the word ends up as exactly this constant.
  put32(exif, 0, flags | 0x6200c486u);
  // Writes the same pair, 14 and then 5, at three places: bytes 16 and 20, 828 and 832, 852 and
  // 856.
  for (size_t offset : {16u, 828u, 852u}) {
    put32(exif, offset, 14);
    put32(exif, offset + 4, 5);
  }
  put16(exif, 24, 4);
  put32(exif, 876, 289);
  put32(exif, 880, 100);
  exif->bytes[1462] = 3;
  put32(exif, 1734, 0);
  SENSOR_LOGD("X");
}

}  // namespace camera_sensor

using namespace camera_sensor;

extern "C" {

void sensor_power_on(struct sensor_drv_context* ctx, uint32_t on) {
  ScopedTrace trace("sensor_power_on");
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return;
  }
  SENSOR_LOGI("E:power_on = %d", static_cast<int>(on));
  // The static copy is refreshed before the plug-in's power operation runs, so it already shows
  // this context during that call.
  sensor_set_cxt_common(ctx);
  auto power = sensor_op_at<sensor_op_u32>(ctx, SENSOR_OP_POWER);
  if (power != nullptr) power(ctx->sns_ic_drv_handle, on);
}

// Returns a table owned by the plug-in, which callers read and do not free. Null means no sensor,
// an unknown code, no operation, or that the plug-in left the output unset, so check it before
// indexing.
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
  // The plug-in receives the address of this local, which is gone once the call returns.
  uint8_t id = vendor_id;
  return sensor_ic_control(ctx, SENSOR_CTRL_GET_RAW_INFO, &id);
}

int32_t sensor_set_otp_data(struct sensor_drv_context* ctx) {
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  // The OTP handle must point to an otp_drv_cxt. Without an instance the command is still sent,
  // with a null parameter.
  void* raw = ctx->otp_drv_handle != nullptr ? static_cast<otp_drv_cxt*>(ctx->otp_drv_handle)->otp_raw_data : nullptr;
  SENSOR_LOGI("otp_raw_data:%p", raw);
  return sensor_ic_control(ctx, SENSOR_CTRL_OTP_DATA, raw);
}

void sensor_set_export_Info(struct sensor_drv_context* ctx) {
  SENSOR_LOGI("E");
  if (ctx == nullptr || ctx->sensor_info_ptr == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return;
  }
  const sensor_info* info = ctx->sensor_info_ptr;
  auto* res = static_cast<const sensor_reg_tab_info*>(sensor_ic_get_data(ctx, SENSOR_CMD_GET_RESOLUTION));
  auto* trim = static_cast<const sensor_trim_info*>(sensor_ic_get_data(ctx, SENSOR_CMD_GET_TRIM_TAB));
  auto* mod = static_cast<const sensor_module_info*>(sensor_ic_get_data(ctx, SENSOR_CMD_GET_MODULE_CFG));
  // Checked before the block is zeroed, so a missing table leaves the earlier contents as they
  // were. The resolution and trim tables need SENSOR_MODE_NUM entries each.
  if (res == nullptr || trim == nullptr || mod == nullptr) {
    SENSOR_LOGE("res_info_ptr, res_trim_ptr or mod_cfg_info is NULL");
    return;
  }
  sensor_export_info* ex = &ctx->export_info;
  std::memset(ex, 0, sizeof *ex);
  ex->image_format = info->image_format;
  ex->image_pattern = mod->image_pattern;
  // Splits the packed flags into bit 0, bit 2, bit 4 and the three bits 5 to 7. For example, 0xB5
  // gives 1, 1, 1 and 5.
  ex->flags[0] = info->flags & 1;
  ex->flags[1] = (info->flags >> 2) & 1;
  ex->flags[2] = (info->flags >> 4) & 1;
  ex->flags[3] = (info->flags >> 5) & 7;
  ex->source_width = info->source_width;
  ex->source_height = info->source_height;
  std::memcpy(ex->exported, info->exported, sizeof ex->exported);
  ex->sns_ops = info->sns_ops;
  ex->tuning_data = info->tuning_ptr != nullptr ? *info->tuning_ptr : nullptr;
  ex->exported_word = info->exported_word;
  ex->name = info->name;
  auto* tuning = static_cast<sensor_tuning_data*>(ex->tuning_data);
  sensor_trim_summary* summary = tuning != nullptr ? tuning->trim_summary : nullptr;
  void** isp_ops = tuning != nullptr ? static_cast<void**>(tuning->isp_ioctl_ops) : nullptr;
  if (summary != nullptr) summary->image_pattern = mod->image_pattern;
  for (uint32_t i = 0; i < SENSOR_MODE_NUM; ++i) {
    sensor_mode_info* m = &ex->mode_info[i];
    fill_mode(m, i, info->image_format, res[i], trim[i]);
    // One mode with format 8 is enough to mark the whole block.
    if (res[i].image_format == 8) ex->format8 = 8;
    if (info->video_tab != nullptr)
      std::memcpy(ex->video_info[i], static_cast<const uint8_t*>(info->video_tab) + i * SENSOR_VIDEO_INFO_SIZE,
                  SENSOR_VIDEO_INFO_SIZE);
    // Copies the values fill_mode settled on rather than the raw trim table, so a mode without a
    // trim shows its full frame size here too.
    if (summary != nullptr) {
      summary->mode[i].trim_start_x = m->trim_start_x;
      summary->mode[i].trim_start_y = m->trim_start_y;
      summary->mode[i].trim_width = m->trim_width;
      summary->mode[i].trim_height = m->trim_height;
      summary->mode[i].line_time = m->line_time;
      summary->mode[i].frame_line = m->frame_line;
    }
    if (isp_ops != nullptr) fill_isp_ioctl_ops(ctx, isp_ops);
  }
  // The order is that of the exported block, not of the module record: word28 comes last.
  const uint32_t words[5] = {mod->word20, mod->word24, mod->word32, mod->word36, mod->word28};
  std::memcpy(ex->module_words, words, sizeof words);
  ex->module_word40 = mod->word40;
  std::memcpy(ex->module_half44, mod->half44, sizeof ex->module_half44);
  // Positions matter: stream_ctrl picks the lane count, PHY type and PHY ids out of this array by
  // the SENSOR_EXPORT_ indexes, so the order must match them.
  const uint32_t mipi[10] = {mod->sensor_interface_type, mod->lane_num, mod->word64,  mod->word68,
                             mod->is_custom_phy,         mod->word76,   mod->phy_id, mod->phy_id2,
                             mod->phy_type,              mod->word92};
  std::memcpy(ex->mipi_words, mipi, sizeof mipi);
  ex->module_word96 = mod->word96;
  std::memcpy(ex->module_half100, mod->half100, sizeof ex->module_half100);
  ex->version = info->version;
  SENSOR_LOGI("X");
}

}  // extern "C"
