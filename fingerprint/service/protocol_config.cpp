/*
 * Checks a configuration's template directory, its crop window if enabled, and its ck_period. The
 * first check to fail logs its reason and returns -1, so later ones are not reached. The caller
 * passes in the sensor size that bounds the window; protocol_sensor_geometry gives such sizes by
 * product id.
 */
#include <ctype.h>
#include <string.h>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_porting.h"
#include "fingerprint/service/fp_protocol.h"
#include "fingerprint/service/fp_template_store.h"

namespace {

constexpr int kMinCkPeriod = -5;
constexpr int kMaxCkPeriod = 8;

// isalnum is undefined for negative values other than EOF, hence the cast.
bool plain_char(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-';
}

bool template_dir_ok(const char* dir, int group) {
  size_t len = strnlen(dir, sizeof(protocol_config::template_dir));
  // A length equal to the array size means no terminator was found.
  if (len == sizeof(protocol_config::template_dir) || len == 0 || dir[0] != '/') return false;
  for (size_t i = 0; i < len; ++i) {
    if (!plain_char(dir[i])) return false;
  }
  // Every component between slashes must name something below its parent.
  for (size_t start = 1; start <= len;) {
    // start may equal len, so "/data/" is refused: the component after the last slash is empty.
    size_t end = start;
    while (end < len && dir[end] != '/') ++end;
    size_t n = end - start;
    if (n == 0 || (n == 1 && dir[start] == '.') || (n == 2 && dir[start] == '.' && dir[start + 1] == '.')) {
      return false;
    }
    start = end + 1;
  }
  char path[TEMPLATE_PATH_SIZE];
  // Tried with the last slot only; the path itself is discarded.
  return template_slot_path(group, dir, TEMPLATE_SLOTS - 1, path);
}

// One axis of the window: origin -1 centres it.
bool window_fits(int size, int origin, int limit) {
  if (size < 1 || size > limit || origin < -1) return false;
  // Widened so that a large origin cannot overflow. With limit 64, size 40 fits at origin 24 but
  // not at 25.
  return origin == -1 || static_cast<int64_t>(origin) + size <= limit;
}

}  // namespace

sensor_geometry protocol_sensor_geometry(int product_id) {
  switch (product_id) {
    case FP_PRODUCT_ID_BRINE:
      return {64, 64};
    case FP_PRODUCT_ID_WISP:
      return {48, 48};
    case FP_PRODUCT_ID_QUILL:
      return {88, 88};
    case FP_PRODUCT_ID_SORREL:
    case FP_PRODUCT_ID_TANSY:
      return {96, 112};
    default:
      // With a limit of 0, window_fits refuses every size, so an enabled crop fails for an unknown
      // product.
      return {0, 0};
  }
}

int protocol_config_check(const protocol_config* config, sensor_geometry sensor) {
  if (!template_dir_ok(config->template_dir, config->group_id)) {
    tee_log(0, "[GLENVARROW][%s][%d]bad template dir\n", __func__, __LINE__);
    return -1;
  }
  if (config->crop_enable && (!window_fits(config->crop_width, config->crop_x, sensor.width) ||
                              !window_fits(config->crop_height, config->crop_y, sensor.height))) {
    tee_log(0, "[GLENVARROW][%s][%d]bad crop window %d x %d at (%d, %d)\n", __func__, __LINE__, config->crop_width,
            config->crop_height, config->crop_x, config->crop_y);
    return -1;
  }
  if (config->ck_period < kMinCkPeriod || config->ck_period > kMaxCkPeriod) {
    tee_log(0, "[GLENVARROW][%s][%d]bad ck_period %d\n", __func__, __LINE__, config->ck_period);
    return -1;
  }
  return 0;
}
