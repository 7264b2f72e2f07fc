// What an open raw sensor tells the ISP: the exported block, and through the
// tuning data the trim summary and the ISP callback table.
#include <cstring>

#include "camera_sensor/src/isp/sensor_isp.h"
#include "camera_sensor/src/sensor_log.h"

// Builds the block that describes an open sensor to the ISP, from the static sensor description
// and three tables fetched from the sensor driver. After the checks the block is cleared and the
// general fields copied, then each mode is filled by fill_mode, which settles missing trim and
// scaler values. When tuning data exists, the settled geometry is also written into its trim
// summary and its callback table is filled, so this changes memory outside the context. The
// callbacks receive the context as their handle, so it must outlive their use.
#define SENSOR_LOG_TAG "sns_drv_u"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {
namespace {

// Expects a zeroed entry: when the trim is missing, the start offsets, line time, bit rate and
// frame length are not written and must already be 0.
void fill_mode(sensor_mode_info* m, uint32_t index, uint32_t sensor_format, const sensor_reg_tab_info& res,
               const sensor_trim_info& trim) {
  // An entry with neither a register table nor a width is marked with SENSOR_MODE_NUM, a value no
  // real index reaches, so readers can tell an unused mode.
  m->mode = res.sensor_reg_tab_ptr == nullptr && res.width == 0 ? uint32_t{SENSOR_MODE_NUM} : index;
  m->width = res.width;
  m->height = res.height;
  // A trim with either side 0 counts as absent and the full mode size is used instead.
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
  // A sensor-wide format of 9 defers to the format of each mode; other values override it.
  m->image_format = sensor_format == 9 ? res.image_format : sensor_format;
  uint16_t scaler_half[2];
  // The second scaler word packs two 16-bit halves, width then height. If either is 0 the scaler
  // window becomes offset 0 with the trimmed size.
  std::memcpy(scaler_half, &trim.scaler_trim[1], sizeof scaler_half);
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
}  // namespace camera_sensor

using namespace camera_sensor;

extern "C" {

// Returns nothing, so failure shows only in the log; all pointer checks come before the clearing,
// and an early return leaves the previous block intact.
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
  if (res == nullptr || trim == nullptr || mod == nullptr) {
    SENSOR_LOGE("res_info_ptr, res_trim_ptr or mod_cfg_info is NULL");
    return;
  }
  sensor_export_info* ex = &ctx->export_info;
  std::memset(ex, 0, sizeof *ex);
  ex->image_format = info->image_format;
  ex->image_pattern = mod->image_pattern;
  // Unpacks bit 0, bit 2, bit 4 and bits 5 to 7. Flags of 0xa5 give 1, 1, 0 and 5.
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
    // Both tables are indexed up to SENSOR_MODE_NUM, so the driver must supply that many entries
    // even for modes it does not use.
    fill_mode(m, i, info->image_format, res[i], trim[i]);
    if (res[i].image_format == 8) ex->format8 = 8;
    if (info->video_tab != nullptr)
      std::memcpy(ex->video_info[i], static_cast<const uint8_t*>(info->video_tab) + i * SENSOR_VIDEO_INFO_SIZE,
                  SENSOR_VIDEO_INFO_SIZE);
    // Copied from the filled entry and not from the raw trim table, so the summary includes the
    // full-size fallback.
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
  // The source order is not ascending: word28 goes last, after word36.
  const uint32_t words[5] = {mod->word20, mod->word24, mod->word32, mod->word36, mod->word28};
  std::memcpy(ex->module_words, words, sizeof words);
  ex->module_word40 = mod->word40;
  std::memcpy(ex->module_half44, mod->half44, sizeof ex->module_half44);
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
