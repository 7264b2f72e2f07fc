// Quill chip library: the searches of the per-column calibration bytes, the
// capture and finger-detect drive selects and the drive reference, the full
// calibration, the finger-detect threshold, and the factory tests.
#include <string.h>

#include "fingerprint/chip/chip_internal.h"
#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/quill_state.h"

using namespace fpquill;

namespace {

constexpr int kCalibrationLine = 44;  // register 80 for the per-column raw line
constexpr int kCalibrationRead = 1;   // register 80 for calibration frames
constexpr int kDarkSample = 100;
constexpr int kDarkLimit = 88;
constexpr int kDetectWindowRow = 43;
constexpr int kDetectWindowFirst = 12;
constexpr int kDetectWindowCount = 64;
constexpr int kDetectTolerance = 15;
constexpr uint8_t kMeasureControl = 224;
constexpr uint8_t kMeasureReg96 = 224;
constexpr int kCompanion = 1802;
constexpr int kDeadPixelLimit = 88;
constexpr uint8_t kChargeA = 116;
constexpr uint8_t kChargeB = 127;
constexpr uint8_t kDeadPixelRange = 47;
constexpr uint8_t kTestPatternBit = 4;
constexpr int kCalibrationSamples = FPQUILL_IMAGE_SIZE;  // 88 rows: the dummy row and image rows 1..87

uint8_t low_byte(int v) { return static_cast<uint8_t>(static_cast<unsigned>(v) & 0xFFu); }

// A raw line read twice; the second is the one that counts.
void read_line_twice(int* line) {
  fpquill_read_raw_line(line);
  fpquill_read_raw_line(line);
}

// Frame check of a calibration frame: no sample above the ceiling, at most
// 88 samples below 100.
bool frame_in_range(const int* frame, int samples) {
  const int top = ceiling();
  int dark = 0;
  for (int i = 0; i < samples; ++i) {
    if (frame[i] > top) {
      CHIP_LOG("fpquill_bkg_check", "larger than max\n");
      return false;
    }
    dark += frame[i] < kDarkSample;
  }
  return dark <= kDarkLimit;
}

// One detect measurement: the detect registers, the wait, then the 16-bit
// counter.
int detect_measurement(uint8_t control, uint8_t drive_select, int n, int m, uint8_t reg96) {
  if (capture_precondition("fpquill_detect_mode_parameters")) {
    fpquill_detect_mode_parameters(control, drive_select, n, m, reg96);
  }
  tee_sleep_ms(fpchip::interrupt_sleep_for(fpchip::config_ck_period()));
  sensor_set_mode(2);
  uint8_t low = 0;
  uint8_t high = 0;
  sensor_get_register(kRegCountLow, &low);
  sensor_get_register(kRegCountHigh, &high);
  return low + 256 * high;
}

// Reset mode before a search: 0, or `code` after the message.
int reset_for_search(const char* tag, const char* message, int code) {
  if (sensor_set_mode(3) != 0) {
    CHIP_LOG(tag, "%s", message);
    return code;
  }
  return 0;
}

// A dead-pixel test frame at test charge `charge`.
void dead_pixel_frame(uint8_t charge, int* frame) {
  fpquill_reset_mode();
  sensor_set_register(kRegDriveSelect, 0);
  sensor_set_register(kRegDriveReference, 0);
  sensor_set_register(kRegRange, kDeadPixelRange);
  sensor_write_block(kCaliCommand, props().cali_data, FPQUILL_COLS);
  sensor_set_register(kRegTestCharge, charge);
  fpquill_read_image(frame, FPQUILL_FRAME_SAMPLES, 1, 0, 0);
}

bool outside(double d, double low, double high) { return d < low || d > high; }

// Frames of the calibration, kept off the stack.
int g_frame[FPQUILL_FRAME_SAMPLES];
int g_search_frame[FPQUILL_FRAME_SAMPLES];
int g_dead_a[FPQUILL_FRAME_SAMPLES];
int g_dead_b[FPQUILL_FRAME_SAMPLES];

}  // namespace

int fpquill_calc_cali_data() {
  int hi[FPQUILL_COLS];
  int lo[FPQUILL_COLS];
  uint8_t mid[FPQUILL_COLS];
  for (int j = 0; j < FPQUILL_COLS; ++j) {
    hi[j] = 255;
    lo[j] = 0;
    mid[j] = 0;
  }
  if (sensor_set_mode(3) != 0) {
    CHIP_LOG("fpquill_calc_cali_data", "reset mode failed\n");
    return FP_ERR_CALI_DATA;
  }
  // Like every search, it leaves the sensor to be set up afresh.
  g_state.mode_state = kReset;
  sensor_set_register(kRegControl, low_byte(g_capture_ctrl));
  sensor_set_register(kRegReg32, static_cast<uint8_t>(g_reg32_base | 4));
  sensor_set_register(kRegRange, low_byte(g_range_code));
  // 88 bisections side by side, one per column, for the lowest byte at
  // which the column's raw sample turns non-zero.
  for (;;) {
    int open = 0;
    for (int j = 0; j < FPQUILL_COLS; ++j) {
      if (hi[j] - lo[j] > 1) {
        mid[j] = static_cast<uint8_t>((hi[j] + lo[j]) / 2);
        ++open;
      }
    }
    if (open == 0) break;
    sensor_write_block(kCaliCommand, mid, FPQUILL_COLS);
    sensor_set_register(kRegReadLine, kCalibrationLine);
    int line[FPQUILL_COLS];
    read_line_twice(line);
    for (int j = 0; j < FPQUILL_COLS; ++j) {
      if (hi[j] - lo[j] <= 1) continue;
      // The line runs in the opposite order to the block.
      if (line[FPQUILL_COLS - 1 - j] != 0) {
        hi[j] = mid[j];
      } else {
        lo[j] = mid[j];
      }
    }
  }
  for (int j = 0; j < FPQUILL_COLS; ++j) props().cali_data[j] = static_cast<uint8_t>(hi[j]);
  return 0;
}

int fpquill_calc_refdrvsel(uint8_t* drv_sel, int* mean, int* frame) {
  int rc = reset_for_search("fpquill_calc_refdrvsel", "reset mode failed.\n", FP_ERR_DRIVE_SELECT);
  if (rc != 0) return rc;
  g_state.mode_state = kReset;
  sensor_set_register(kRegRange, low_byte(g_range_code));
  sensor_write_block(kCaliCommand, props().cali_data, FPQUILL_COLS);

  auto read_at = [](int select) {
    sensor_set_register(kRegDriveSelect, static_cast<uint8_t>(select));
    memset(g_search_frame, 0, sizeof(g_search_frame));
    fpquill_read_image(g_search_frame, kCalibrationSamples, 1, kCalibrationRead, 0);
    return frame_in_range(g_search_frame, kCalibrationSamples);
  };
  if (!read_at(0)) {
    CHIP_LOG("fpquill_calc_refdrvsel", "max ref_drv_sel failed.\n\n");
    return FP_ERR_DRIVE_SELECT;
  }
  // The frame brightens as the select rises: the largest select whose frame
  // stays in range.
  int lo = 0;
  int hi = 255;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (read_at(mid)) {
      int64_t sum = 0;
      for (int i = 0; i < kCalibrationSamples; ++i) sum += g_search_frame[i];
      if (drv_sel) *drv_sel = static_cast<uint8_t>(mid);
      if (mean) *mean = static_cast<int>(sum / kCalibrationSamples);
      if (frame) memcpy(frame, g_search_frame, sizeof(int) * kCalibrationSamples);
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return 0;
}

int fpquill_calc_detect_refdrvsel(int* frame, uint8_t* detect_drv_sel) {
  int rc = reset_for_search("fpquill_calc_detect_refdrvsel", "reset mode failed.\n", FP_ERR_DRIVE_SELECT);
  if (rc != 0) return rc;
  g_state.mode_state = kReset;
  const int start = props().ref_drv_sel;
  sensor_set_register(kRegRange, low_byte(g_range_code));
  sensor_write_block(kCaliCommand, props().cali_data, FPQUILL_COLS);

  // The counter should match a quarter of the capture frame's brightness.
  int64_t sum = 0;
  if (frame) {
    const int* row = frame + kDetectWindowRow * FPQUILL_COLS + kDetectWindowFirst;
    for (int i = 0; i < kDetectWindowCount; ++i) sum += row[i];
  }
  const int64_t target = sum / 256;
  auto diff_at = [&](int select) {
    return target - detect_measurement(kMeasureControl, static_cast<uint8_t>(select), 0, 0, kMeasureReg96);
  };
  auto fits = [](int64_t diff) { return diff >= -kDetectTolerance && diff <= kDetectTolerance; };

  const int64_t first = diff_at(start);
  if (fits(first)) {
    if (detect_drv_sel) *detect_drv_sel = static_cast<uint8_t>(start);
    return 0;
  }
  // Too few counts call for a lower select, too many for a higher one.
  const int step = first > kDetectTolerance ? -1 : 1;
  for (int select = start + step; select >= 0 && select <= 255; select += step) {
    if (fits(diff_at(select))) {
      if (detect_drv_sel) *detect_drv_sel = static_cast<uint8_t>(select);
      break;
    }
  }
  return 0;
}

int fpquill_calc_drefdrv(int target) {
  int rc = reset_for_search("fpquill_calc_drefdrv", "reset mode failed.\n", FP_ERR_DRIVE_SELECT);
  if (rc != 0) return rc;
  g_state.mode_state = kReset;
  sensor_set_register(kRegControl, low_byte(g_capture_ctrl));
  sensor_set_register(kRegDriveSelect, props().ref_drv_sel);
  sensor_set_register(kRegReg32, g_reg32_base);
  sensor_set_register(kRegRange, low_byte(g_range_code));
  sensor_write_block(kCaliCommand, props().cali_data, FPQUILL_COLS);

  // The raw line darkens as the reference rises.
  int lo = 0;
  int hi = 255;
  int result = 0;
  for (;;) {
    const int mid = (lo + hi) / 2;
    sensor_set_register(kRegDriveReference, static_cast<uint8_t>(mid));
    sensor_set_register(kRegReadLine, 0);
    int line[FPQUILL_COLS];
    read_line_twice(line);
    int sum = 0;
    for (int v : line) sum += v;
    const int line_mean = sum / FPQUILL_COLS;
    if (line_mean > target) {
      lo = mid;
    } else if (line_mean < target) {
      hi = mid;
    } else {
      result = mid;
      break;
    }
    if (hi - lo <= 1) {
      result = hi;
      break;
    }
  }
  props().dref_drv = static_cast<uint8_t>(result);
  return 0;
}

int fpquill_calc_init_parameters() {
  g_previous_param_n = -1;
  int result = fpquill_calc_cali_data();
  if (result == 0) {
    // Should no select above 0 pass, the later steps work on a blank frame
    // with select and mean 0.
    uint8_t select = 0;
    int mean = 0;
    memset(g_frame, 0, sizeof(g_frame));
    result = fpquill_calc_refdrvsel(&select, &mean, g_frame);
    if (result == 0) {
      props().ref_drv_sel = select;
      uint8_t detect = 0;
      result = fpquill_calc_detect_refdrvsel(g_frame, &detect);
      if (result == 0) {
        props().detect_ref_drv_sel = detect;
        result = fpquill_calc_drefdrv(mean);
        if (result != 0) {
          CHIP_LOG("fpquill_calc_init_parameters", "close temperature\n");
          g_capture_ctrl = kCaptureCtrlNoReference;
        } else {
          fpquill_capture_mode();
          fpquill_read_image(g_frame, FPQUILL_FRAME_SAMPLES, 1, 0, 0);
          fpquill_set_bkg_image(g_frame);
          g_capture_ctrl = kCaptureCtrl;
        }
      }
    }
  }
  g_state.mode_state = kReset;
  return result;
}

int fpquill_calc_interrupt_parameters() {
  int param_n = 0;
  int companion = 0;
  fpquill_get_interrupt_parameters(&param_n, &companion);
  companion = g_capture_ctrl == kCaptureCtrl ? kCompanion : 0;
  fpquill_set_interrupt_parameters(param_n, companion);

  // In 64 bits: the threshold comes from the client's configuration.
  const int64_t counter = detect_measurement(low_byte(g_capture_ctrl), props().detect_ref_drv_sel, 0, companion,
                                             kMeasureReg96);
  const int64_t threshold = fpchip::config_interrupt_threshold();
  const int64_t value = threshold + counter;
  const int64_t stored = param_n;
  const int64_t previous = g_previous_param_n;

  // Keeping the stored paraN leaves the count of refusals as it is.
  const int64_t next = fpchip::choose_param_n(value, stored, previous, threshold, g_state.interrupt_retry, false);
  g_state.mode_state = kDetect;
  fpquill_set_interrupt_parameters(static_cast<int>(static_cast<int32_t>(next)), companion);
  fpquill_detect_mode();
  return 0;
}

int fpquill_clear_interrupt_parameters() {
  g_previous_param_n = props().interrupt_param_n;
  props().interrupt_param_n = 0;
  props().interrupt_param_m = 0;
  return 0;
}

int fpquill_deadpix_factory_test() {
  dead_pixel_frame(kChargeA, g_dead_a);
  int64_t inner = 0;
  for (int r = 1; r <= 87; ++r) {
    for (int c = 1; c <= 86; ++c) inner += g_dead_a[r * FPQUILL_COLS + c];
  }
  const double span = 768.0 - static_cast<double>(inner) / 7482.0;
  dead_pixel_frame(kChargeB, g_dead_b);

  int bad = 0;
  // Row 88 counts as well, although the mean above leaves it out.
  for (int r = 1; r <= 88; ++r) {
    for (int c = 1; c <= 86; ++c) {
      const int i = r * FPQUILL_COLS + c;
      bad += outside(static_cast<double>(g_dead_b[i] - g_dead_a[i]), 0.1 * span, 0.4 * span);
    }
  }
  int64_t dummy = 0;
  for (int c = 0; c < FPQUILL_COLS; ++c) dummy += g_dead_a[c];
  const double dummy_span = 768.0 - static_cast<double>(dummy) / 88.0;
  for (int c = 0; c < FPQUILL_COLS; ++c) {
    bad += outside(static_cast<double>(g_dead_b[c] - g_dead_a[c]), 0.1 * dummy_span, 0.4 * dummy_span);
  }
  return bad > kDeadPixelLimit ? FP_ERR_DEADPIX : 0;
}

int fpquill_interrupt_factory_test_pre() {
  int rc = fpquill_reset_mode();
  if (rc != 0) {
    CHIP_LOG("fpquill_interrupt_factory_test_pre", "failed\n");
    return rc;
  }
  sensor_set_register(kRegDetectControl, 224);
  return 0;
}

int fpquill_interrupt_factory_test() {
  fpquill_capture_mode();
  tee_sleep_ms(10);
  return 0;
}

int check_storage_test_data(int* frame, int samples) {
  int rc = fpquill_capture_mode();
  if (rc != 0) return rc;
  sensor_set_register(kRegControl, static_cast<uint8_t>(low_byte(g_capture_ctrl) | kTestPatternBit));
  // A read that does not fit leaves nothing to compare.
  if (fpquill_read_image(frame, samples, 1, kCalibrationRead, 0) != 0) return -1;
  const int rows = samples / FPQUILL_COLS;
  const int first_expected = ceiling() - 87;
  int result = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < FPQUILL_COLS; ++c) {
      const int i = FPQUILL_COLS * r + c;
      if (frame[i] != first_expected + c) {
        CHIP_LOG("check_storage_test_data", "expect=%d, errordata[%d]=%d\n", first_expected + c, i, frame[i]);
        result = -1;
        break;
      }
    }
  }
  return result;
}
