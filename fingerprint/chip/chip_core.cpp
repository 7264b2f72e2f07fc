/*
 * Drives the sensor through register writes and SPI transfers, guided by a constant ChipModel
 * table and a ChipState that carries mode and calibration from call to call. Frames pass through
 * the shared buffers into the caller's array, each row led by its dummy byte. Reference
 * calibration runs from refctrl_begin through a search over settings to refctrl_conclude, which
 * hands over to calc_refdmy where a dummy search is needed. The interrupt measurement needs the
 * detect registers written before it sleeps and reads the counter. mode_state has to follow the
 * sensor's real mode, because capture_mode chooses its commands from it.
 */
#include "fingerprint/chip/chip_core.h"

#include <stdio.h>
#include <string.h>

#include "fingerprint/chip/chip_internal.h"
#include "fingerprint/chip/fp_chip.h"

namespace fpchip {

namespace {

constexpr int kDarkThreshold = 40;
constexpr int kDeadDummyRowLimit = 10;
constexpr int kPartialRows = 3;
// Stands in bkg_value for "no background": load_properties and refctrl_conclude set it, and
// calc_refdmy then skips its press check.
constexpr int32_t kNoBackground = 0x7FFFFFFF;
constexpr char kPropertiesFile[] = "sensor.properties";
constexpr uint8_t kRegLevel = 36;  // the capture level of the level36_ hooks' models

const uint8_t* received_row(const ChipModel& model, int i) {
  return sensor_get_outbuf() + model.first_row + static_cast<size_t>(model.line) * i;
}

// One 0x78 transfer of `length` bytes through the shared buffers; the
// received block stays in outbuf and is copied to imgbuf.
void transfer(uint32_t length) {
  uint8_t* in = sensor_get_inbuf();
  uint8_t* out = sensor_get_outbuf();
  // The receive buffer is filled as well, so bytes left from an earlier frame are not mistaken for
  // new ones if the transfer delivers nothing.
  memset(in, 0xFF, length);
  memset(out, 0xFF, length);
  in[0] = kFrameCommand;
  tee_spi_transfer(in, length, out);
  memcpy(sensor_get_imgbuf(), out, length);
}

bool buffers_present() { return sensor_get_inbuf() && sensor_get_outbuf() && sensor_get_imgbuf(); }

bool outside(double value, double low, double high) { return value < low || value > high; }

}  // namespace

void reset_state(ChipState& state) {
  state.mode_state = kIdle;
  state.refctrl_done = 0;
  state.interrupt_retry = 0;
  state.interrupt_sleep_ms = 1;
  state.previous_param_n = -1;
  // Only the record's bytes are cleared; the field pointers in props keep pointing into it.
  memset(state.props.record, 0, state.props.record_size);
}

Tag tag(const ChipModel& model, const char* suffix) {
  Tag t;
  snprintf(t.text, sizeof(t.text), "%s%s", model.name, suffix);
  return t;
}

void level36_write_level(uint8_t level, bool) { sensor_set_register(kRegLevel, level); }

// Step 1 writes 9, the value detect timing also uses, and step 2 writes 17.
void level36_write_read_step(int step) {
  sensor_set_register(kRegReadMode, static_cast<uint8_t>(static_cast<unsigned>(step) * 8u + 1u));
}

void level36_write_detect_timing() {
  sensor_set_register(kRegReadMode, 9);
  // The low four bits of ck_period land in the upper half of the register: 3 gives 0x30, and 18
  // gives 0x20 because its fifth bit is cut off.
  sensor_set_register(kRegClock, static_cast<uint8_t>((static_cast<unsigned>(config_ck_period()) * 16u) & 0xF0u));
}

int create_cover_two(const ChipModel& model, ChipState& state, int cover_type, int spi_speed) {
  state.interrupt_sleep_ms = interrupt_sleep_for(config_ck_period());
  tee_spi_set_speed(spi_speed);
  if (cover_type != 2) {
    CHIP_LOG(tag(model, "_create").text, "cover error\n\n");
    return FP_ERR_COVER;
  }
  *state.props.cover_value = 15;
  state.mode_state = kIdle;
  return 0;
}

// The state moves to kReset only when the command succeeds; after a failure it still names the
// earlier mode.
int reset_mode(ChipState& state) {
  int rc = sensor_set_mode(3);
  if (rc == 0) state.mode_state = kReset;
  return rc;
}

int capture_mode(const ChipModel& model, ChipState& state) {
  if (state.mode_state == kCapture) {
    // The remembered state is not enough to skip the set-up: the status register must agree.
    // Otherwise the state drops to idle, which sends the call through the reset branch below.
    uint8_t status = 0;
    sensor_get_register(kRegStatus, &status);
    if (status == model.still_capturing) return 0;
    state.mode_state = kIdle;
  }
  if (state.mode_state == kIdle || state.mode_state == kReset) {
    int rc = reset_mode(state);
    if (rc != 0) return rc;
  } else if (state.mode_state == kDetect) {
    // Leaving detection tries mode 2 first and falls back to mode 3. If both fail, the state stays
    // kDetect, so the next call takes this branch again.
    if (sensor_set_mode(2) != 0) {
      int rc = sensor_set_mode(3);
      if (rc != 0) return rc;
    }
  }
  const PropertyFields& p = state.props;
  sensor_set_register(kRegControl, kControlCapture);
  sensor_set_register(kRegRows, 1);
  sensor_set_register(kRegColumns, model.capture_columns);
  sensor_set_register(kRegCover, static_cast<uint8_t>(*p.cover_value));
  sensor_set_register(model.reg_refdmy, static_cast<uint8_t>(*p.refdmy));
  sensor_set_register(model.reg_refctrl, static_cast<uint8_t>(*p.refctrl));
  model.write_level(capture_level(), false);
  state.mode_state = kCapture;
  return 0;
}

int idle_mode(ChipState& state) {
  if (state.mode_state != kIdle) {
    sensor_set_mode(0);
    state.mode_state = kIdle;
  }
  return 0;
}

// The mode command comes after all the register writes, so detection starts with its parameters in
// place. The flag has an effect only on models that name a flag register.
void write_detect(const ChipModel& model, ChipState& state, uint8_t value96, uint8_t n, uint8_t m, bool flag,
                  uint8_t value16) {
  sensor_set_register(kRegRows, model.detect_rows);
  sensor_set_register(kRegReadRows, model.detect_rows);
  sensor_set_register(kRegColumns, model.detect_rows);
  model.write_detect_timing();
  sensor_set_register(kRegDetectControl, value96);
  sensor_set_register(kRegParamN, n);
  sensor_set_register(kRegParamM, m);
  if (flag && model.detect_flag_reg >= 0) sensor_set_register(static_cast<uint8_t>(model.detect_flag_reg), 8);
  sensor_set_register(kRegControl, value16);
  sensor_set_mode(1);
  state.mode_state = kDetect;
}

int detect_mode(const ChipModel& model, ChipState& state, uint8_t value16, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // When the state already says capture, the hook is not called and the status register is not
    // read again. Otherwise each failed hook call uses up one attempt.
    if (state.mode_state != kCapture && model.capture_mode() != 0) continue;
    write_detect(model, state, kDetectControlNormal, static_cast<uint8_t>(*state.props.param_n),
                 static_cast<uint8_t>(*state.props.param_m), false, value16);
    return 0;
  }
  return 0;
}

bool frame_fits(const ChipModel& model, int rows) {
  // The sign test comes first, so a negative row count never reaches the length calculation; zero
  // rows are accepted if the buffers exist.
  return rows >= 0 && frame_transfer_length(rows, model.line) <= SENSOR_BUFFER_SIZE && buffers_present();
}

// Checks nothing itself: the caller must have passed frame_fits, and out must hold rows * stride
// bytes.
void transfer_rows(const ChipModel& model, uint8_t* out, int rows) {
  transfer(static_cast<uint32_t>(frame_transfer_length(rows, model.line)));
  const int stride = model.frame.stride;
  for (int i = 0; i < rows; ++i) memcpy(out + static_cast<size_t>(stride) * i, received_row(model, i), stride);
}

int read_frame(const ChipModel& model, uint8_t* out, int size, int n) {
  if (!out || size < 0) return -1;
  const int stride = model.frame.stride;
  const int rows = size / stride;
  // The transfer goes through the shared buffers and must fit them.
  if (!frame_fits(model, rows)) {
    CHIP_LOG(tag(model, "_read_image").text, "buffer is not enough.\n");
    return -1;
  }
  sensor_set_register(kRegReadRows, 1);
  model.write_read_step(n);
  transfer_rows(model, out, rows);
  // A size that is not a whole number of rows is logged but still succeeds. With a stride of 65
  // and a size of 200, three rows fill 195 bytes and the last 5 stay as they were.
  if (rows * stride != size) {
    CHIP_LOG(tag(model, "_read_image").text, "in and out buf size is different. in=%d out=%d\n\n", size,
             rows * stride);
  }
  return 0;
}

int grey_average(const ChipModel& model, int value, int* grey, int* temperature) {
  if (value < 0 || value > 255) {
    CHIP_LOG("get_grey_avg", "parameter is wrong.\n\n");
    return -1;
  }
  if (!buffers_present() || model.partial_length > SENSOR_BUFFER_SIZE) return -1;
  // The value is cut to a byte after the shift: with a shift of 2, a value of 60 is written as
  // 240.
  sensor_set_register(model.reg_refdmy, static_cast<uint8_t>((static_cast<unsigned>(value) << model.grey_value_shift)));
  model.write_read_step(1);
  sensor_set_register(kRegReadRows, model.partial_rows);
  sensor_set_register(kRegRows, model.partial_rows);
  sensor_set_register(kRegColumns, static_cast<uint8_t>(model.partial_rows + 2));
  transfer(model.partial_length);
  const int stride = model.frame.stride;
  uint8_t rows[kPartialRows][kMaxStride];
  for (int i = 0; i < kPartialRows; ++i) {
    memcpy(rows[i], received_row(model, i), stride);
    // A zero here is only logged; the averages are still formed from the bytes as received.
    const uint8_t tested = model.partial_checks_row_dummy ? rows[i][0] : rows[0][i];
    if (tested == 0) CHIP_LOG(tag(model, "_read_part_image").text, "invalid temperature line data\n\n");
  }
  // The mean is rounded down, so dummy bytes 100, 101 and 103 give 101. Either output pointer may
  // be null.
  if (grey) *grey = (rows[0][0] + rows[1][0] + rows[2][0]) / 3;
  if (temperature) *temperature = rows[1][0];
  return 0;
}

int refctrl_begin(const ChipModel& model, ChipState& state) {
  int rc = sensor_set_mode(2);
  if (rc != 0) {
    CHIP_LOG("calc_refctrl", "error in calcrefctrl with set mode\n\n");
    return rc;
  }
  sensor_set_register(kRegControl, kControlCapture);
  sensor_set_register(kRegCover, static_cast<uint8_t>(*state.props.cover_value));
  model.write_level(capture_level(), true);
  return 0;
}

uint8_t* refctrl_frame() {
  uint8_t* frame = sensor_get_tmpimagebuf();
  if (!frame) {
    CHIP_LOG("check_bkg_by_refctrl", "para is error.\n\n");
    CHIP_LOG("calc_refctrl", "error in calcrefctrl with 0x0\n\n");
  }
  return frame;
}

// A failed read counts as a failed setting, just like a dark frame, so the search moves to lower
// settings. The frame is cleared first and holds this setting's picture afterwards, which callers
// then sum.
bool refctrl_passes(const ChipModel& model, uint8_t* frame, int setting) {
  const int size = model.frame.bytes();
  memset(frame, 0, size);
  sensor_set_register(model.reg_refctrl, static_cast<uint8_t>(setting));
  if (model.read_frame(frame, size, 1) != 0) return false;
  return sensor_bkg_check_by_temperate(frame, model.frame.rows, model.frame.stride, kDarkThreshold,
                                       model.dark_limit) == 0;
}

int refctrl_dark_at_zero() {
  CHIP_LOG("calc_refctrl", "error in calcrefctrl with 0x0\n\n");
  return FP_ERR_DARK;
}

// Three probes pick a quarter of the range, then bisection keeps lo on a setting that passed and
// treats hi as failing. If settings up to 100 pass, 64 passes and 128 fails, so the range is 64 to
// 127; the probes 95, 111, 103, 99, 101 and 100 then leave lo at 100. The caller must have tested
// 0, since lo may start there untested. hi itself is not probed, so the highest answer is 254.
int coarse_fine_search(const ChipModel& model, uint8_t* frame, CoarseSums* sums) {
  sums->at_64 = 0;
  sums->at_128 = 0;
  int lo;
  int hi;
  if (!refctrl_passes(model, frame, 64)) {
    lo = 0;
    hi = 63;
  } else {
    // The sum must be taken before the next probe, which overwrites the same frame.
    sums->at_64 = pixel_sum(model, frame);
    if (!refctrl_passes(model, frame, 128)) {
      lo = 64;
      hi = 127;
    } else {
      sums->at_128 = pixel_sum(model, frame);
      if (!refctrl_passes(model, frame, 192)) {
        lo = 128;
        hi = 191;
      } else {
        lo = 192;
        hi = 255;
      }
    }
  }
  while (hi - lo > 1) {
    const int mid = (lo + hi) >> 1;
    if (refctrl_passes(model, frame, mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void refctrl_final_frame(const ChipModel& model, uint8_t* frame, int setting) { refctrl_passes(model, frame, setting); }

int64_t pixel_sum(const ChipModel& model, const uint8_t* frame) {
  int64_t sum = 0;
  const FrameGeometry& g = model.frame;
  for (int r = 0; r < g.rows; ++r) {
    // Starting at column 1 keeps the dummy byte out of the sum.
    for (int c = 1; c <= g.cols; ++c) sum += frame[r * g.stride + c];
  }
  return sum;
}

// The setting is stored before calc_refdmy runs, because that function writes the register from
// the stored value. On later calibrations with 100 stored, a result of 90 drops the background,
// stores 90 and searches again; 100 repeats only the dummy search; 110 changes nothing and returns
// 0.
int refctrl_conclude(const ChipModel& model, ChipState& state, int setting, int target) {
  PropertyFields& p = state.props;
  if (!state.refctrl_done) {
    *p.refctrl = setting;
    int result = calc_refdmy(model, state, target);
    // Set even when the dummy search failed, so the next calibration goes by the comparison rules
    // below.
    state.refctrl_done = 1;
    return result;
  }
  const int stored = *p.refctrl & 0xFF;
  if (stored > setting) {
    // A lower setting makes the stored background stale.
    clear_bkg_stored();
    *p.bkg_value = kNoBackground;
    *p.refctrl = setting;
    return calc_refdmy(model, state, target);
  }
  if (stored == setting) return calc_refdmy(model, state, target);
  return 0;
}

int calc_refdmy(const ChipModel& model, ChipState& state, int target) {
  PropertyFields& p = state.props;
  // This is the same buffer that transfer() fills with the raw block. transfer_rows then copies
  // the rows over it from outbuf, which leaves a packed frame here.
  uint8_t* frame = sensor_get_imgbuf();
  const int base = model.dummy_base ? model.dummy_base() : 0;
  sensor_set_mode(2);
  sensor_set_register(kRegControl, kControlCapture);
  sensor_set_register(kRegCover, static_cast<uint8_t>(*p.cover_value));
  if (model.dummy_search_writes_44_20) sensor_set_register(kRegDummySearch, 72);
  sensor_set_register(model.reg_refctrl, static_cast<uint8_t>(*p.refctrl));
  if (model.dummy_search_writes_44_20) sensor_set_register(kRegClock, 0);
  model.write_level(capture_level(), false);

  int grey = 0;
  int temperature = 0;
  // The two probes ahead of the search reject a column that does not respond usefully: grey must
  // not be 0 at the base value, nor 255 at the second value.
  if (grey_average(model, base, &grey, &temperature) != 0 || grey == 0) {
    CHIP_LOG("calc_refdmy", "light_grey_avg get failed.\n\n");
    return FP_ERR_REFDMY;
  }
  const int second = model.dummy_second_relative ? base + model.dummy_second : model.dummy_second;
  if (grey_average(model, second, &grey, &temperature) != 0 || grey == 255) {
    CHIP_LOG("calc_refdmy", "light_grey_avg get failed.\n\n");
    return FP_ERR_REFDMY;
  }
  // The grey falls as the dummy reference rises.
  int lo = 0;
  int hi = model.dummy_hi;
  int mid = 0;
  while (hi >= lo) {
    mid = (lo + hi) >> 1;
    grey_average(model, mid, &grey, &temperature);
    // Grey above the target means the reference must rise. With dummy_hi 63, the first probe is
    // 31; a grey of 140 against a target of 120 moves lo to 32 and the next probe to 47. Without
    // an exact match, mid stays at the last value probed.
    if (target > grey) {
      hi = mid - 1;
    } else if (target < grey) {
      lo = mid + 1;
    } else {
      break;
    }
  }
  // The temperature is the one read with the last probe of the search, not a separate measurement.
  if (temperature < 30 || temperature > 200) {
    CHIP_LOG("calc_refdmy", "wrong tempture = 0x%x.\n\n", temperature);
    return FP_ERR_REFDMY;
  }
  // The base fills the bits below the shifted search value: base 3, mid 20 and shift 2 give 80 | 3
  // = 83.
  const int dummy = base | (mid << model.dummy_shift);
  if (dummy < model.dummy_range_lo || dummy > model.dummy_range_hi) {
    CHIP_LOG("calc_refdmy", "The value of %s dummy[0x%x] is out of [0x%x, 0x%x].\n\n", model.dummy_label, dummy,
             model.dummy_range_lo, model.dummy_range_hi);
  }
  model.capture_mode();
  if (frame) {
    const int size = model.frame.bytes();
    memset(frame, 0, size);
    model.read_frame(frame, size, 1);
    // With a background stored, a new frame showing too many pressed pixels suggests that
    // something is touching the sensor. The search is then given up and refdmy keeps its old
    // value.
    if (*p.bkg_value != kNoBackground) {
      const int count = model.press_detect(frame, size, p.bkg_image, capture_level());
      if (count > model.dummy_press_limit) {
        CHIP_LOG("calc_refdmy", "calc_para_press when cal dummy. real count=%d expect count=%d\n\n", count,
                 model.dummy_press_limit);
        return FP_ERR_REFDMY;
      }
    }
  }
  // A value outside this range leaves the earlier refdmy in place, and the call still returns 0.
  if (dummy > 0 && dummy <= model.dummy_store_max) *p.refdmy = dummy;
  return 0;
}

int measure_interrupt(const ChipModel& model, ChipState& state) {
  PropertyFields& p = state.props;
  // In 64 bits: the threshold comes from the client's configuration.
  const int64_t n = *p.param_n;
  const int64_t threshold = config_interrupt_threshold();
  const int64_t previous = state.previous_param_n;

  // The wait separates the start of detection from the counter reading, so the detect registers
  // must have been written before this call.
  tee_sleep_ms(state.interrupt_sleep_ms);
  sensor_set_mode(2);
  uint8_t reading = 0;
  // A failed read counts as 0, which makes the candidate the bare threshold. A reading of 20 with
  // a threshold of 10 gives 30.
  if (sensor_get_register(model.counter_reg, &reading) != 0) reading = 0;
  const int64_t candidate = reading + threshold;

  const int64_t param_n = choose_param_n(candidate, n, previous, threshold, state.interrupt_retry, true);

  // The bounds keep paraN inside one register byte, clear of 0 and 255. On failure the stored pair
  // is left alone, and the detect hook runs just as it does on success.
  if (param_n < 1 || param_n > 254) {
    CHIP_LOG(tag(model, "_calc_interrupt_parameters").text, "wrong n. paraN=0x%x\n\n",
             static_cast<unsigned>(param_n));
    model.detect_mode();
    return FP_ERR_PARAN;
  }
  *p.param_n = static_cast<int32_t>(param_n);
  *p.param_m = kParamM;
  model.detect_mode();
  return 0;
}

// The outgoing paraN is kept in previous_param_n, where the next measurement hands it to
// choose_param_n. Clearing twice in a row leaves 0 there.
int clear_interrupt_parameters(ChipState& state) {
  state.previous_param_n = *state.props.param_n;
  *state.props.param_n = 0;
  *state.props.param_m = 0;
  return 0;
}

int calc_interrupt_parameters(const ChipModel& model, ChipState& state) {
  if (state.mode_state == kCapture || model.capture_mode() == 0) {
    // The zero paraN goes to the register only; the stored one is needed unchanged by
    // measure_interrupt.
    write_detect(model, state, kDetectControlMeasure, 0, kParamM, false, kControlCapture);
  }
  return measure_interrupt(model, state);
}

// Takes one frame with register 20 at 0 and one at 8, and expects each pixel to change in
// proportion to 512 minus the first frame's mean. A mean of 112 gives a charge of 400; with a band
// of 0.1 to 0.3, a change of 30 lies below 40 and counts as dead. The dummy column is examined
// only if the pixels pass.
int deadpix_factory_test(const ChipModel& model, ChipState& state) {
  const FrameGeometry& g = model.frame;
  const int size = g.bytes();
  // The two frames take about 21 KB of stack, and a model's frame must not exceed kMaxFrameBytes.
  uint8_t a[kMaxFrameBytes] = {};
  uint8_t b[kMaxFrameBytes] = {};
  model.capture_mode();
  sensor_set_register(kRegClock, 0);
  model.read_frame(a, size, 1);
  sensor_set_register(kRegClock, 8);
  model.read_frame(b, size, 1);

  const Tag t = tag(model, "_deadpix_factory_test");
  int result = 0;
  const double charge = 512 - static_cast<double>(pixel_sum(model, a)) / g.pixels();
  int count = 0;
  for (int r = 0; r < g.rows; ++r) {
    for (int c = 1; c <= g.cols; ++c) {
      const int i = r * g.stride + c;
      count += outside(b[i] - a[i], model.band_low * charge, model.band_high * charge);
    }
  }
  if (count > model.dead_pixel_limit) {
    CHIP_LOG(t.text, "image deadpix error, ret = %d, count = %d.\n", FP_ERR_DEADPIX, count);
    result = FP_ERR_DEADPIX;
  } else {
    int dummy_sum = 0;
    for (int r = 0; r < g.rows; ++r) dummy_sum += a[r * g.stride];
    // The dummy column is judged against its own mean, since pixel_sum leaves it out.
    const double dummy_charge = 512 - static_cast<double>(dummy_sum) / g.rows;
    auto dummy_outside = [&](int r) {
      const int i = r * g.stride;
      return outside(b[i] - a[i], model.band_low * dummy_charge, model.band_high * dummy_charge);
    };
    // This one row is enough to fail the sensor, while the column as a whole may have up to ten
    // rows outside the band.
    if (dummy_outside(model.special_dummy_row)) {
      CHIP_LOG(t.text, "special temperature deadpix error.\n");
      result = FP_ERR_DEADPIX;
    } else {
      int rows = 0;
      for (int r = 0; r < g.rows; ++r) rows += dummy_outside(r);
      if (rows > kDeadDummyRowLimit) {
        CHIP_LOG(t.text, "temperature deadpix error, ret = %d, count = %d\n", FP_ERR_DEADPIX, rows);
        result = FP_ERR_DEADPIX;
      }
    }
  }
  // Register 20 was changed for the test. The idle state makes the next capture_mode go through
  // reset mode instead of trusting the current set-up.
  state.mode_state = kIdle;
  return result;
}

int interrupt_factory_test_pre(const ChipModel& model, ChipState& state) {
  int rc = reset_mode(state);
  if (rc != 0) {
    CHIP_LOG(tag(model, "_interrupt_factory_test_pre").text, "failed\n");
    return rc;
  }
  sensor_set_register(kRegDetectControl, kDetectControlMeasure);
  return 0;
}

int interrupt_factory_test(const ChipModel& model) {
  model.capture_mode();
  tee_sleep_ms(10);
  return 0;
}

// The rules below run even when the read failed, on whatever the record then holds. A zeroed
// record has bkg_saved 0 and therefore ends with no background. The reference settings are not
// touched here, only the background mark and the interrupt pair.
int load_properties(ChipState& state) {
  PropertyFields& p = state.props;
  int rc = secure_file_read(kPropertiesFile, static_cast<uint8_t*>(p.record), static_cast<uint32_t>(p.record_size));
  if (*p.bkg_saved != 1) {
    *p.bkg_value = kNoBackground;
    *p.param_n = 0;
    *p.param_m = 0;
  }
  if (*p.bkg_value < 0) {
    *p.bkg_saved = 0;
    *p.bkg_value = kNoBackground;
    *p.param_n = 0;
    *p.param_m = 0;
  }
  return rc;
}

int save_properties(ChipState& state) {
  return secure_file_write(kPropertiesFile, static_cast<const uint8_t*>(state.props.record),
                           static_cast<uint32_t>(state.props.record_size));
}

// Works with sums of products in whole numbers. With 112 rows of byte values, sx * sy stays below
// 816 million and fits an int. The row count must not be zero.
int column_changed(const FrameGeometry& g, const uint8_t* a, const uint8_t* b) {
  const int n = g.rows;
  int sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (int i = 0; i < n; ++i) {
    const int x = a[i * g.stride];
    const int y = b[i * g.stride];
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
  const int cov = sxy - sx * sy / n;
  const int vx = sxx - sx * sx / n;
  const int vy = syy - sy * sy / n;
  // A constant column correlates with nothing: the calibration no longer fits.
  if (vx == 0 || vy == 0) return 1;
  const int c = cov * 256;
  // The product of the two quotients lies near 65536 r^2; formed in 64 bits
  // so that no quotient pair can overflow it.
  const int64_t p = static_cast<int64_t>(c / vx) * (c / vy);
  // The limit is 0.8 * 65536. A covariance of 90 with both variances 100 gives 230 * 230 = 52900,
  // unchanged; 89 gives 227 * 227 = 51529, changed. The sign of the correlation drops out in the
  // product.
  return p < 52430 ? 1 : 0;
}

}  // namespace fpchip
