// What the scan, identification, the context and the export share inside the
// library: the per-slot module records and configuration holders, and the
// steps one of them runs for another.
#pragma once

#include <cutils/trace.h>

#include <cstdint>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"

// A slot's identified module: its plug-ins and the E2prom values.
struct sensor_module_cfg {
  uint16_t module_id;
  char sensor_name[38];  // at most 35 characters
  struct sensor_info* sensor_info_ptr;
  struct vcm_drv_entry* af_dev;
  uint32_t vcm_mode;
  struct otp_drv_entry* otp_drv;
  uint8_t otp_i2c_addr;
  uint32_t e2prom_num;
  uint32_t e2prom_size;
};

namespace camera_sensor {

// Per-slot state of the process (slot 0 to 5).
sensor_module_cfg* module_record(uint32_t slot);
sensor_drv_xml* xml_holder(uint32_t slot);
uint8_t* slot_index_byte(uint32_t slot);

// Hardware scan (once per process; serialised).
void sensor_drv_scan_hw();

// Identification: 0, or the failing step's result. The open form
// (identify_only 0) leaves the sensor powered with its instance on success.
int32_t sensor_drv_identify(sensor_drv_context* ctx, uint32_t slot);
int32_t sensor_drv_ic_identify(sensor_drv_context* ctx, uint32_t slot, uint32_t identify_only);
void sensor_af_init(sensor_drv_context* ctx);
void sensor_otp_module_init(sensor_drv_context* ctx);

// Steps of the context that identification and the scan run too.
void sensor_otp_process(sensor_drv_context* ctx, uint8_t type, uint8_t control_code, void* data);
void sensor_otp_module_deinit(sensor_drv_context* ctx);
void sensor_af_deinit(sensor_drv_context* ctx);
void sensor_i2c_deinit(sensor_drv_context* ctx, uint32_t slot);
void sensor_ic_delete(sensor_drv_context* ctx);
int32_t sensor_stream_off(sensor_drv_context* ctx);
void sensor_init_defaul_exif(sensor_drv_context* ctx);

// The plug-in's operation in `slot`, cast to its form; null when absent.
template <typename Fn>
Fn sensor_op_at(const sensor_drv_context* ctx, int slot) {
  const sensor_info* info = ctx->sensor_info_ptr;
  if (info == nullptr || info->sns_ops == nullptr) return nullptr;
  return reinterpret_cast<Fn>(info->sns_ops->ops[slot]);
}
int32_t sensor_ic_control(sensor_drv_context* ctx, uint32_t command, void* param);

// The ISP callback table (18 words) of an open sensor.
void fill_isp_ioctl_ops(sensor_drv_context* ctx, void** ops);
// The static copy's exported block while its sensor is inited, else null.
sensor_export_info* static_copy_info();

// Words the control thread writes and callers read (under the context's
// mutex while its thread lives).
uint32_t load_word(sensor_drv_context* ctx, const uint32_t* word);
void store_word(sensor_drv_context* ctx, uint32_t* word, uint32_t value);

// A trace section named after a step, when the camera or HAL tag is on.
class ScopedTrace {
 public:
  explicit ScopedTrace(const char* name) { atrace_begin(kTags, name); }
  ~ScopedTrace() { atrace_end(kTags); }
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

 private:
  static constexpr uint64_t kTags = ATRACE_TAG_CAMERA | ATRACE_TAG_HAL;
};

}  // namespace camera_sensor
