// The sensor context record: its initialisation (device handle, control
// thread, EXIF defaults, the slot's records) and teardown, and the word file
// reader of the same interface.
#include <cstdio>
#include <cstring>

#include <camera_common/camera_common.h>
#include "camera_sensor/src/control/sensor_control.h"
#include "camera_sensor/src/core/exif_record.h"
#include "camera_sensor/src/core/sensor_slots.h"
#include "camera_sensor/src/module/module_steps.h"
#include "camera_sensor/src/sensor_log.h"
#include "platform/device_root.h"

#define SENSOR_LOG_TAG "sns_drv_u"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace camera_sensor {
namespace {

constexpr uint32_t kNoMode = 9;

void sensor_init_defaul_exif(sensor_drv_context* ctx) {
  SENSOR_LOGD("E");
  exif_fill_defaults(&ctx->exif_info, ExifDefaults::kContext);
  SENSOR_LOGD("X");
}

}  // namespace
}  // namespace camera_sensor

using namespace camera_sensor;

extern "C" {

// Returns 2 for a null context, 1 when the control thread or the device handle cannot be made,
// else 0. Without with_thread the context gets no control thread, log level or EXIF defaults; pass
// the same value to sensor_context_deinit.
int32_t sensor_context_init(struct sensor_drv_context* ctx, uint32_t slot, uint32_t autotest, uint32_t with_thread) {
  if (ctx == nullptr) {
    SENSOR_LOGE("Sensor_driver_u, zero pointer \n");
    return 2;
  }
  // Wipes every handle, so the context must not be in use. The lines below set the fields whose
  // idle value is not 0: 0 would be a valid descriptor, and SENSOR_PHY_NUM is one past the last
  // slot, so range checks reject it until a probe stores the real slot.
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
  // Either sign of failure counts. A handle that came back together with fd -1 is deleted here,
  // because the context never receives it.
  if (fd == -1 || hw == nullptr) {
    SENSOR_LOGE("hw sensor drv create error id = %d", static_cast<int>(slot));
    if (hw != nullptr) hw_sensor_drv_delete(hw);
    return 1;
  }
  // Both fields hold the same handle, so teardown deletes it once, through hw_handle, and merely
  // clears the other.
  ctx->hw_handle = hw;
  ctx->hw_drv_handle = hw;
  ctx->fd = fd;
  if (with_thread) {
    sensor_init_log_level();
    sensor_init_defaul_exif(ctx);
  }
  // A slot out of range still gives 0, with these pointers left null. The sensor record comes from
  // the slot's module record, where sensor_drv_identify stores it, and is null after a failed
  // identification.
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
    // The control thread ends first, before the stream, bus and instance it could be using are
    // taken down.
    destroy_ctrl_thread(ctx);
    sensor_stream_off(ctx);
    hw_sensor_mipi_deinit(ctx->hw_handle);
    SENSOR_LOGI("id %d", static_cast<int>(ctx->sensor_id));
    sensor_i2c_deinit(ctx, ctx->sensor_id);
    // Power-off has to precede sensor_ic_delete, which clears the handle it uses; both need
    // sensor_info_ptr, cleared further down.
    if (ctx->sensor_inited == 1) sensor_power_on(ctx, 0);
    sensor_ic_delete(ctx);
  }
  // Goes after the MIPI and I2C releases, which still use this handle.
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

// Gives each word of the file its own 4-byte place, padded with zeros, and returns the bytes
// stored: "ab 123" fills 8 bytes and returns 8. The caller must provide four bytes for each word.
// An empty file returns 0, just as a failure does.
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
  // Four characters and the terminator. Reading up to four is what exposes a long word: "123" has
  // length 3 and fits with a zero after it, "1234" has length 4 and ends the read with 0, although
  // earlier words are already in dest.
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
