// Brine chip library: reference-control and dummy-reference calibration,
// the interrupt parameter, the factory tests and the column correlation.
#include <string.h>

#include "brine_state.h"
#include "chip_internal.h"
#include "fp_chip.h"

using namespace fpbrine;

namespace {

constexpr int kDarkThreshold = 40;
constexpr int kDarkLimit = 64;
constexpr int kPressLimit = 1024;
constexpr int kParamM = 127;
constexpr int kRetryLimit = 9;  // refusals before a jump is taken
constexpr int kDeadPixelLimit = 64;
constexpr int kDeadDummyRowLimit = 10;
constexpr int kSpecialDummyRow = 31;

fpbrine_properties& props() { return g_state.properties; }

// A reference-control setting passes when its frame is not dark.
bool refctrl_passes(uint8_t* frame, int setting) {
  memset(frame, 0, FPBRINE_FRAME_SIZE);
  sensor_set_register(kRegRefctrl, static_cast<uint8_t>(setting));
  fpbrine_read_image(frame, FPBRINE_FRAME_SIZE, 1);
  return sensor_bkg_check_by_temperate(frame, FPBRINE_ROWS, FPBRINE_STRIDE, kDarkThreshold, kDarkLimit) == 0;
}

int pixel_sum(const uint8_t* frame) {
  int sum = 0;
  for (int r = 0; r < FPBRINE_ROWS; ++r) {
    for (int c = 1; c < FPBRINE_STRIDE; ++c) sum += frame[r * FPBRINE_STRIDE + c];
  }
  return sum;
}

bool outside(double value, double low, double high) { return value < low || value > high; }

int calc_refctrl() {
  g_previous_param_n = -1;
  uint8_t* frame = sensor_get_tmpimagebuf();
  int rc = sensor_set_mode(2);
  if (rc != 0) {
    CHIP_LOG("calc_refctrl", "error in calcrefctrl with set mode\n\n");
    return rc;
  }
  sensor_set_register(kRegControl, 240);
  sensor_set_register(kRegCover, static_cast<uint8_t>(props().cover_value));
  sensor_set_register(kRegLevel, fpchip::capture_level());
  if (!frame) {
    CHIP_LOG("check_bkg_by_refctrl", "para is error.\n\n");
    CHIP_LOG("calc_refctrl", "error in calcrefctrl with 0x0\n\n");
    return FP_ERR_DARK;
  }
  if (!refctrl_passes(frame, 0)) {
    CHIP_LOG("calc_refctrl", "error in calcrefctrl with 0x0\n\n");
    return FP_ERR_DARK;
  }
  int lo;
  int hi;
  if (!refctrl_passes(frame, 64)) {
    lo = 0;
    hi = 63;
  } else if (!refctrl_passes(frame, 128)) {
    lo = 64;
    hi = 127;
  } else if (!refctrl_passes(frame, 192)) {
    lo = 128;
    hi = 191;
  } else {
    lo = 192;
    hi = 255;
  }
  while (hi - lo > 1) {
    int mid = (lo + hi) >> 1;
    if (refctrl_passes(frame, mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  refctrl_passes(frame, lo);
  int mean = pixel_sum(frame) >> 12;

  if (!g_state.refctrl_done) {
    props().refctrl = lo;
    int result = fpbrine_calc_refdmy(mean);
    g_state.refctrl_done = 1;
    return result;
  }
  int stored = props().refctrl & 0xFF;
  if (stored > lo) {
    // A lower setting makes the stored background stale.
    fpchip::clear_bkg_stored();
    props().bkg_value = FPBRINE_NO_BACKGROUND;
    props().refctrl = lo;
    return fpbrine_calc_refdmy(mean);
  }
  if (stored == lo) return fpbrine_calc_refdmy(mean);
  return 0;
}

}  // namespace

int fpbrine_calc_init_parameters() {
  int result = calc_refctrl();
  g_state.mode_state = kReset;
  return result;
}

int fpbrine_calc_refdmy(int target) {
  uint8_t* frame = sensor_get_imgbuf();
  sensor_set_mode(2);
  sensor_set_register(kRegControl, 240);
  sensor_set_register(kRegCover, static_cast<uint8_t>(props().cover_value));
  sensor_set_register(kRegDummySearch, 72);
  sensor_set_register(kRegRefctrl, static_cast<uint8_t>(props().refctrl));
  sensor_set_register(kRegClock, 0);
  sensor_set_register(kRegLevel, fpchip::capture_level());

  int grey = 0;
  int temperature = 0;
  if (fpbrine_get_grey_avg(0, &grey, &temperature) != 0 || grey == 0) {
    CHIP_LOG("calc_refdmy", "light_grey_avg get failed.\n\n");
    return FP_ERR_REFDMY;
  }
  if (fpbrine_get_grey_avg(255, &grey, &temperature) != 0 || grey == 255) {
    CHIP_LOG("calc_refdmy", "light_grey_avg get failed.\n\n");
    return FP_ERR_REFDMY;
  }
  // The grey falls as the dummy reference rises.
  int lo = 0;
  int hi = 255;
  int mid = 0;
  while (hi >= lo) {
    mid = (lo + hi) >> 1;
    fpbrine_get_grey_avg(mid, &grey, &temperature);
    if (target > grey) {
      hi = mid - 1;
    } else if (target < grey) {
      lo = mid + 1;
    } else {
      break;
    }
  }
  if (temperature < 30 || temperature > 200) {
    CHIP_LOG("calc_refdmy", "wrong tempture = 0x%x.\n\n", temperature);
    return FP_ERR_REFDMY;
  }
  if (mid < 0x50 || mid > 0x80) {
    CHIP_LOG("calc_refdmy", "The value of tansy dummy[0x%x] is out of [0x50, 0x80].\n\n", mid);
  }
  fpbrine_capture_mode();
  if (frame) {
    memset(frame, 0, FPBRINE_FRAME_SIZE);
    fpbrine_read_image(frame, FPBRINE_FRAME_SIZE, 1);
    if (props().bkg_value != FPBRINE_NO_BACKGROUND) {
      int count = fpbrine_press_detect(frame, FPBRINE_FRAME_SIZE, props().bkg_image, fpchip::capture_level());
      if (count > kPressLimit) {
        CHIP_LOG("calc_refdmy", "calc_para_press when cal dummy. real count=%d expect count=%d\n\n", count,
                 kPressLimit);
        return FP_ERR_REFDMY;
      }
    }
  }
  if (mid >= 1 && mid <= 254) props().refdmy = mid;
  return 0;
}

int fpbrine_calc_interrupt_parameters() {
  // In 64 bits: the threshold comes from the client's configuration.
  int64_t n = props().interrupt_param_n;
  int64_t threshold = fpchip::config_interrupt_threshold();
  int64_t previous = g_previous_param_n;

  if (g_state.mode_state == kCapture || fpbrine_capture_mode() == 0) {
    write_detect_registers(224, 0, kParamM, 240);
    g_state.mode_state = kDetect;
  }
  tee_sleep_ms(g_interrupt_sleep_ms);
  sensor_set_mode(2);
  uint8_t reading = 0;
  if (sensor_get_register(kRegDetectCount, &reading) != 0) reading = 0;
  int64_t candidate = reading + threshold;

  int64_t param_n;
  if (candidate < n) {
    param_n = candidate;
    g_state.interrupt_retry = 0;
  } else if (n != 0) {
    param_n = n;
    g_state.interrupt_retry = 0;
  } else if (previous == -1 || candidate - previous <= threshold / 2) {
    param_n = candidate;
    g_state.interrupt_retry = 0;
  } else {
    // A jump after a clear is taken only when it keeps coming back.
    ++g_state.interrupt_retry;
    param_n = g_state.interrupt_retry <= kRetryLimit ? previous : candidate;
  }

  if (param_n < 1 || param_n > 254) {
    CHIP_LOG("fpbrine_calc_interrupt_parameters", "wrong n. paraN=0x%x\n\n", static_cast<unsigned>(param_n));
    fpbrine_detect_mode();
    return FP_ERR_PARAN;
  }
  props().interrupt_param_n = static_cast<int32_t>(param_n);
  props().interrupt_param_m = kParamM;
  fpbrine_detect_mode();
  return 0;
}

int fpbrine_clear_interrupt_parameters() {
  g_previous_param_n = props().interrupt_param_n;
  props().interrupt_param_n = 0;
  props().interrupt_param_m = 0;
  return 0;
}

int fpbrine_deadpix_factory_test() {
  uint8_t a[FPBRINE_FRAME_SIZE] = {};
  uint8_t b[FPBRINE_FRAME_SIZE] = {};
  fpbrine_capture_mode();
  sensor_set_register(kRegClock, 0);
  fpbrine_read_image(a, FPBRINE_FRAME_SIZE, 1);
  sensor_set_register(kRegClock, 8);
  fpbrine_read_image(b, FPBRINE_FRAME_SIZE, 1);

  int result = 0;
  double charge = 512 - pixel_sum(a) / 4096.0;
  int count = 0;
  for (int r = 0; r < FPBRINE_ROWS; ++r) {
    for (int c = 1; c < FPBRINE_STRIDE; ++c) {
      int i = r * FPBRINE_STRIDE + c;
      count += outside(b[i] - a[i], 0.1 * charge, 0.4 * charge);
    }
  }
  if (count > kDeadPixelLimit) {
    CHIP_LOG("fpbrine_deadpix_factory_test", "image deadpix error, ret = %d, count = %d.\n", FP_ERR_DEADPIX, count);
    result = FP_ERR_DEADPIX;
  } else {
    int dummy_sum = 0;
    for (int r = 0; r < FPBRINE_ROWS; ++r) dummy_sum += a[r * FPBRINE_STRIDE];
    double dummy_charge = 512 - dummy_sum / 64.0;
    auto dummy_outside = [&](int r) {
      int i = r * FPBRINE_STRIDE;
      return outside(b[i] - a[i], 0.1 * dummy_charge, 0.4 * dummy_charge);
    };
    if (dummy_outside(kSpecialDummyRow)) {
      CHIP_LOG("fpbrine_deadpix_factory_test", "special temperature deadpix error.\n");
      result = FP_ERR_DEADPIX;
    } else {
      int rows = 0;
      for (int r = 0; r < FPBRINE_ROWS; ++r) rows += dummy_outside(r);
      if (rows > kDeadDummyRowLimit) {
        CHIP_LOG("fpbrine_deadpix_factory_test", "temperature deadpix error, ret = %d, count = %d\n", FP_ERR_DEADPIX,
                 rows);
        result = FP_ERR_DEADPIX;
      }
    }
  }
  g_state.mode_state = kIdle;
  return result;
}

int fpbrine_interrupt_factory_test_pre() {
  int rc = fpbrine_reset_mode();
  if (rc != 0) {
    CHIP_LOG("fpbrine_interrupt_factory_test_pre", "failed\n");
    return rc;
  }
  sensor_set_register(kRegDetectControl, 224);
  return 0;
}

int fpbrine_interrupt_factory_test() {
  fpbrine_capture_mode();
  tee_sleep_ms(10);
  return 0;
}

int fpbrine_column_correlation(const uint8_t* a, const uint8_t* b) {
  int sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (int i = 0; i < FPBRINE_ROWS; ++i) {
    sx += a[i];
    sy += b[i];
    sxx += a[i] * a[i];
    syy += b[i] * b[i];
    sxy += a[i] * b[i];
  }
  int vx = sxx - sx * sx / 64;
  int vy = syy - sy * sy / 64;
  int cov = sxy - sx * sy / 64;
  // A variance below 16 leaves nothing to divide by.
  if ((vx >> 4) <= 0 || (vy >> 4) <= 0) return -16384;
  return ((cov * 8) / (vx >> 4)) * ((cov * 8) / (vy >> 4));
}
