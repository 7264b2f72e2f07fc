// Sorrel chip library: one library for two chip types. Its tables (one per
// type) and static state, creation, modes, frame and partial reads, the
// create-time column check, calibration with the Sorrel choice of the
// reference control, the interrupt parameter, the factory tests (among them
// a real test of the interrupt output) and the properties file.
#include <string.h>
#include <tee/reset.h>

#include "fingerprint/chip/chip_core.h"
#include "fingerprint/chip/chip_internal.h"
#include "fingerprint/chip/fp_chip.h"

namespace {

constexpr int kSpiSpeed = 6;
constexpr uint8_t kRegLevelSorrel = 40;
constexpr uint8_t kRegReadControl = 60;
constexpr uint8_t kRegDetectClock = 72;
constexpr uint8_t kRegDetectRead = 84;
constexpr uint8_t kInterruptFlagRegister = 0x60;
constexpr uint8_t kInterruptBit = 0x08;
constexpr uint8_t kCaptureCommand = 0x88;
constexpr uint8_t kDetectControl = 224;
constexpr uint8_t kDetectControlAlt = 232;
// The cover number that raises the start of the Sorrel type's dummy search. It is compared with
// config_cover_type, not with the cover_type handed to fpsorrel_create.
constexpr int kCoverVariant = 4;
constexpr int kFrameRows = FPSORREL_ROWS;
constexpr fpchip::FrameGeometry kFrame{FPSORREL_ROWS, FPSORREL_STRIDE - 1, FPSORREL_STRIDE};

// The one record behind the getters and setters below, shared by both types. g_state is built over
// its fields, so the shared fpchip functions and the accessors here work on the same values. The
// chip type is not kept: a call that depends on it takes it as an argument.
fpsorrel_properties g_record;
fpchip::ChipState g_state{fpchip::kIdle, 0, 0, 1, -1, fpchip::fields_of(g_record)};

bool is_sorrel(int type) { return type == FP_PRODUCT_ID_SORREL; }

// Accepts the two types; logs any other under the operation's name.
bool type_ok(int type, const char* operation) {
  if (type == FP_PRODUCT_ID_SORREL || type == FP_PRODUCT_ID_TANSY) return true;
  CHIP_LOG(operation, "Wrong sensor type is %d\n\n", type);
  return false;
}

// The Sorrel type: level register 40 with 44 = 72; read step raw on
// register 56 with 60 = 1; its own detect clock and read registers.
void sorrel_write_level(uint8_t level, bool level_first) {
  // The two conditions exclude each other, so the level is written exactly once; the flag only
  // decides whether it goes before or after the 72.
  if (level_first) sensor_set_register(kRegLevelSorrel, level);
  sensor_set_register(fpchip::kRegDummySearch, 72);
  if (!level_first) sensor_set_register(kRegLevelSorrel, level);
}

void sorrel_write_read_step(int step) {
  sensor_set_register(fpchip::kRegReadMode, static_cast<uint8_t>(step));
  sensor_set_register(kRegReadControl, 1);
}

// Puts the read mode back to step 1 with the same two writes as sorrel_write_read_step(1),
// whatever step the last image was read with. The clock register takes the low eight bits of the
// configured period.
void sorrel_write_detect_timing() {
  sensor_set_register(kRegDetectRead, 32);
  sensor_set_register(fpchip::kRegReadMode, 1);
  sensor_set_register(kRegReadControl, 1);
  sensor_set_register(kRegDetectClock, static_cast<uint8_t>(fpchip::config_ck_period()));
}

// With the variant cover the Sorrel type's dummy search starts higher.
int sorrel_dummy_base() { return fpchip::config_cover_type() == kCoverVariant ? 64 : 0; }

// Holds what the two types have in common; sorrel_model and tansy_model start from a copy and add
// the fields in which they differ. A change here therefore reaches both types.
fpchip::ChipModel common_model() {
  fpchip::ChipModel m{};
  m.name = "fpsorrel";
  m.frame = kFrame;
  m.still_capturing = 0x41;
  m.reg_refctrl = 28;
  m.reg_refdmy = 32;
  m.capture_columns = 113;
  m.detect_rows = 56;
  m.partial_rows = 55;
  m.partial_checks_row_dummy = true;
  m.dummy_search_writes_44_20 = true;
  m.dark_limit = 96;
  m.dummy_press_limit = 2688;
  m.dead_pixel_limit = 96;
  m.band_low = 0.05;
  m.band_high = 0.2;
  m.special_dummy_row = 55;
  return m;
}

// The lambdas at the end bind the type, so that shared code holding only a table can get back to
// the public functions, which want a type. Building the table merely stores them; they look up
// kSorrel through model() when they are called.
fpchip::ChipModel sorrel_model() {
  fpchip::ChipModel m = common_model();
  m.first_row = 100;
  m.line = 98;
  m.grey_value_shift = 2;
  m.partial_length = 11264;
  m.counter_reg = 76;
  m.detect_flag_reg = fpchip::kRegDummySearch;
  m.dummy_hi = 15;
  m.dummy_second = 60;
  m.dummy_second_relative = true;
  m.dummy_shift = 2;
  m.dummy_range_lo = 0x10;
  m.dummy_range_hi = 0x30;
  m.dummy_label = "sorrel";
  m.dummy_store_max = 62;
  // Stored as a function and not as its result, so that the cover type is read from the
  // configuration at the time of the call and not when the table is built.
  m.dummy_base = sorrel_dummy_base;
  m.write_level = sorrel_write_level;
  m.write_read_step = sorrel_write_read_step;
  m.write_detect_timing = sorrel_write_detect_timing;
  m.capture_mode = [] { return fpsorrel_capture_mode(FP_PRODUCT_ID_SORREL); };
  m.detect_mode = [] { return fpsorrel_detect_mode(FP_PRODUCT_ID_SORREL); };
  m.read_frame = [](uint8_t* out, int size, int step) {
    return fpsorrel_read_image(FP_PRODUCT_ID_SORREL, out, size, step);
  };
  m.press_detect = [](const uint8_t* frame, int size, const uint8_t* background, uint8_t level) {
    return fpsorrel_press_detect(FP_PRODUCT_ID_SORREL, frame, size, background, level);
  };
  return m;
}

fpchip::ChipModel tansy_model() {
  fpchip::ChipModel m = common_model();
  m.first_row = 126;
  m.line = 111;
  m.grey_value_shift = 0;
  m.partial_length = 13312;
  m.counter_reg = 72;
  m.detect_flag_reg = -1;
  m.dummy_hi = 255;
  m.dummy_second = 255;
  m.dummy_second_relative = false;
  m.dummy_shift = 0;
  m.dummy_range_lo = 0x50;
  m.dummy_range_hi = 0x80;
  m.dummy_label = "tansy";
  m.dummy_store_max = 254;
  m.dummy_base = nullptr;
  // Brine's level register, read step and detect clock.
  m.write_level = fpchip::level36_write_level;
  m.write_read_step = fpchip::level36_write_read_step;
  m.write_detect_timing = fpchip::level36_write_detect_timing;
  m.capture_mode = [] { return fpsorrel_capture_mode(FP_PRODUCT_ID_TANSY); };
  m.detect_mode = [] { return fpsorrel_detect_mode(FP_PRODUCT_ID_TANSY); };
  m.read_frame = [](uint8_t* out, int size, int step) {
    return fpsorrel_read_image(FP_PRODUCT_ID_TANSY, out, size, step);
  };
  m.press_detect = [](const uint8_t* frame, int size, const uint8_t* background, uint8_t level) {
    return fpsorrel_press_detect(FP_PRODUCT_ID_TANSY, frame, size, background, level);
  };
  return m;
}

// Both tables are built once during static initialisation and are constant afterwards, so the
// references that model() returns stay valid for the life of the program.
const fpchip::ChipModel kSorrel = sorrel_model();
const fpchip::ChipModel kTansy = tansy_model();

// The table of a type that type_ok accepted.
const fpchip::ChipModel& model(int type) { return is_sorrel(type) ? kSorrel : kTansy; }

void reset_sorrel() { fpchip::reset_state(g_state); }

// Running this initialiser is what registers the reset; nothing reads the constant itself, hence
// the attribute.
[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_sorrel);

// The Sorrel type's interrupt wait: 16 ms per ck_period step above 66 ms,
// kept within the waits that the other types can have.
uint32_t sorrel_interrupt_sleep(int ck_period) {
  // Computed in 64 bits so that no period can overflow the product. A period of 9 gives 9 * 16 +
  // 66 = 210 ms; a period of -5 gives -14, which the next line raises to 1.
  const int64_t ms = static_cast<int64_t>(ck_period) * 16 + 66;
  if (ms < 1) return 1;
  if (ms > fpchip::kMaxInterruptSleepMs) return fpchip::kMaxInterruptSleepMs;
  return static_cast<uint32_t>(ms);
}

// The reference control and the target grey of the dummy search from the
// setting found, the pixel sum c of its frame and the sums of the frames at
// 64 and 128 (0 when they were dark).
struct RefctrlChoice {
  int setting;
  int target;
};
// The target is the mean grey per pixel of the darkest usable frame. A sum of 0 at 64 makes the
// sum at 128 irrelevant: the choice then rests on c alone. The division comes before the cast to
// int, so the narrowing applies to a per-pixel mean and not to a whole sum.
RefctrlChoice choose_refctrl(int lo, int64_t c, const fpchip::CoarseSums& sums) {
  const int64_t pixels = kFrame.pixels();
  const int64_t s64 = sums.at_64;
  const int64_t s128 = sums.at_128;
  if (s64 != 0 && s128 != 0) {
    if (c == 0) return {0, 0};
    const int64_t low = s64 < s128 ? s64 : s128;
    // The setting found is kept unless a coarse frame was darker. With means of 100 at 64, 90 at
    // 128 and 95 for c, the frame at 128 is the darkest, so the answer is 191 with target 90; with
    // 80 for c it is lo with target 80. Equal coarse sums go to 127.
    const int setting = c <= low ? lo : s64 <= s128 ? 127 : 191;
    return {setting, static_cast<int>((c < low ? c : low) / pixels)};
  }
  // Only the frame at 64 can compete here. Means of 50 at 64 and 60 for c give 127 with target 50.
  if (s64 != 0 && c != 0) return {s64 >= c ? lo : 127, static_cast<int>((c < s64 ? c : s64) / pixels)};
  if (c != 0) return {lo, static_cast<int>(c / pixels)};
  return {0, 0};
}

// Runs the search in a fixed order: prepare, make sure that setting 0 passes, search, take a frame
// at the setting found, choose, store. The frame buffer is borrowed from refctrl_frame and is not
// released here.
int calc_refctrl(const fpchip::ChipModel& m) {
  int rc = fpchip::refctrl_begin(m, g_state);
  if (rc != 0) return rc;
  uint8_t* frame = fpchip::refctrl_frame();
  if (!frame) return FP_ERR_DARK;
  if (!fpchip::refctrl_passes(m, frame, 0)) return fpchip::refctrl_dark_at_zero();
  fpchip::CoarseSums sums;
  const int lo = fpchip::coarse_fine_search(m, frame, &sums);
  // The search leaves its own last trial in the buffer. This frame at lo has to come before
  // pixel_sum, or c would belong to another setting.
  fpchip::refctrl_final_frame(m, frame, lo);
  const RefctrlChoice choice = choose_refctrl(lo, fpchip::pixel_sum(m, frame), sums);
  return fpchip::refctrl_conclude(m, g_state, choice.setting, choice.target);
}

// Both public detect modes come here and differ only in the control byte. The interrupt parameters
// are taken from the record at the time of the call, cut to a byte each, so new values act from
// the next detect mode on.
int detect_mode(int type, uint8_t control) {
  if (!type_ok(type, "fpsorrel_detect_parameters")) return 0;
  // Detect registers are written from capture mode only. The test short-circuits, so a sensor
  // already in capture mode is not switched again.
  if (g_state.mode_state != fpchip::kCapture && fpsorrel_capture_mode(type) != 0) return 0;
  fpchip::write_detect(model(type), g_state, fpchip::kDetectControlNormal,
                       static_cast<uint8_t>(g_record.interrupt_param_n), static_cast<uint8_t>(g_record.interrupt_param_m),
                       false, control);
  return 0;
}

}  // namespace

// The interrupt wait and the bus speed are set before the cover is checked, so they hold even when
// FP_ERR_COVER is returned; the cover value and the mode change only for a cover from 1 to 4.
int fpsorrel_create(int type, int cover_type) {
  if (!type_ok(type, "fpsorrel_create")) return -1;
  const int ck_period = fpchip::config_ck_period();
  g_state.interrupt_sleep_ms = is_sorrel(type) ? sorrel_interrupt_sleep(ck_period) : fpchip::interrupt_sleep_for(ck_period);
  tee_spi_set_speed(kSpiSpeed);
  if (cover_type < 1 || cover_type > 4) {
    CHIP_LOG("fpsorrel_create", "cover error\n\n");
    return FP_ERR_COVER;
  }
  // Cover 2 is the only one that depends on the type: 220 for Sorrel, 15 for the other. Covers 1,
  // 3 and 4 give 252 on both.
  g_record.cover_value = cover_type == 2 ? (is_sorrel(type) ? 220 : 15) : 252;
  g_state.mode_state = fpchip::kIdle;
  return 0;
}

// The state is static, so there is nothing to free. The record keeps its values; only the mode
// returns to idle.
int fpsorrel_destroy() {
  g_state.mode_state = fpchip::kIdle;
  return 0;
}

int fpsorrel_reset_mode() { return fpchip::reset_mode(g_state); }

int fpsorrel_capture_mode(int type) {
  if (!type_ok(type, "fpsorrel_capture_mode")) return -1;
  return fpchip::capture_mode(model(type), g_state);
}

int fpsorrel_idle_mode() { return fpchip::idle_mode(g_state); }

int fpsorrel_detect_mode(int type) { return detect_mode(type, kDetectControl); }

int fpsorrel_detect_mode_alt(int type) { return detect_mode(type, kDetectControlAlt); }

// Unlike detect_mode, this takes the interrupt parameters from the caller and leaves the record
// alone. The values are cut to a byte each, and any non-zero flag counts as set. An error from the
// switch to capture mode is passed on before any detect register is written.
int fpsorrel_detect_parameters(int type, int flag, int n, int m, int value96, int value16) {
  if (!type_ok(type, "fpsorrel_detect_parameters")) return -1;
  if (g_state.mode_state != fpchip::kCapture) {
    int rc = fpsorrel_capture_mode(type);
    if (rc != 0) return rc;
  }
  fpchip::write_detect(model(type), g_state, static_cast<uint8_t>(value96), static_cast<uint8_t>(n),
                       static_cast<uint8_t>(m), flag != 0, static_cast<uint8_t>(value16));
  return 0;
}

int fpsorrel_read_image(int type, uint8_t* out, int size, int step) {
  if (!type_ok(type, "fpsorrel_read_image")) return -1;
  const fpchip::ChipModel& m = model(type);
  // Only steps above 2 shorten the image: step 4 reads a quarter of the rows, rounded down, while
  // step 2 still reads the full number.
  const int rows = step > 2 ? kFrameRows / step : kFrameRows;
  // The rows are written whatever the size: the caller's buffer must hold
  // them, and the transfer must fit the shared buffers.
  if (!out || size < rows * FPSORREL_STRIDE) {
    CHIP_LOG("fpsorrel_read_image", "in and out buf size is different. in=%d out=%d\n\n", size,
             rows * FPSORREL_STRIDE);
    return -1;
  }
  if (!fpchip::frame_fits(m, rows)) {
    CHIP_LOG("fpsorrel_read_image", "buffer is not enough.\n");
    return -1;
  }
  // The row and step registers must be set before the transfer, which reads the rows out in the
  // mode they select.
  sensor_set_register(fpchip::kRegReadRows, 1);
  m.write_read_step(step);
  fpchip::transfer_rows(m, out, rows);
  return 0;
}

int fpsorrel_get_grey_avg(int type, int value, int* grey, int* temperature) {
  // The value goes into a one-byte register, so anything above 255 is refused first, with both
  // outputs left untouched.
  if (value > 255) {
    CHIP_LOG("get_grey_avg", "parameter is wrong.\n\n");
    return -1;
  }
  // The type is tested here and not through type_ok because this path logs under other names, has
  // its own error code and sets the outputs to 0.
  if (type != FP_PRODUCT_ID_SORREL && type != FP_PRODUCT_ID_TANSY) {
    sensor_set_register(32, static_cast<uint8_t>(value));
    CHIP_LOG("fpsorrel_read_part_image", "Wrong sensor type is %d\n\n", type);
    CHIP_LOG("get_grey_avg", "read image line failed.\n\n");
    if (grey) *grey = 0;
    if (temperature) *temperature = 0;
    return FPSORREL_ERR_TYPE_PARTIAL;
  }
  return fpchip::grey_average(model(type), value, grey, temperature);
}

// Needs no type, as both types share the same frame geometry.
int fpsorrel_column_changed(const uint8_t* frame, const uint8_t* background) {
  return fpchip::column_changed(kFrame, frame, background);
}

int fpsorrel_calc_init_parameters(int type) {
  // Forgets the parameter of the previous measurement before anything else, so it is gone even if
  // the type is refused.
  g_state.previous_param_n = -1;
  if (!type_ok(type, "fpsorrel_calc_init_parameters")) return -1;
  int result = calc_refctrl(model(type));
  // Set whether or not the search succeeded. As the state is no longer kCapture, the next detect
  // call goes through capture mode again.
  g_state.mode_state = fpchip::kReset;
  return result;
}

int fpsorrel_calc_refdmy(int type, int target) {
  if (!type_ok(type, "calc_refdmy")) return -1;
  return fpchip::calc_refdmy(model(type), g_state, target);
}

int fpsorrel_calc_interrupt_parameters(int type) {
  if (!type_ok(type, "fpsorrel_calc_interrupt_parameters")) return -1;
  // Detect mode is entered with n = 0 and the measuring control before measure_interrupt runs.
  fpsorrel_detect_parameters(type, 0, 0, fpchip::kParamM, fpchip::kDetectControlMeasure, kDetectControl);
  return fpchip::measure_interrupt(model(type), g_state);
}

int fpsorrel_clear_interrupt_parameters() { return fpchip::clear_interrupt_parameters(g_state); }

int fpsorrel_deadpix_factory_test(int type) {
  if (!type_ok(type, "fpsorrel_deadpix_factory_test")) return -1;
  return fpchip::deadpix_factory_test(model(type), g_state);
}

int fpsorrel_interrupt_factory_test_pre() { return fpchip::interrupt_factory_test_pre(kSorrel, g_state); }

int fpsorrel_interrupt_factory_test(int type) {
  if (!type_ok(type, "fpsorrel_interrupt_factory_test")) return -1;
  // Detect mode with paraN 0 raises the interrupt at once on a working
  // sensor; the flag is read right after capture is asked for.
  fpsorrel_detect_parameters(type, 1, 0, 0, fpchip::kDetectControlMeasure, kDetectControl);
  // This is the wait that fpsorrel_create derived from the clock period, so create has to come
  // before this test.
  tee_sleep_ms(g_state.interrupt_sleep_ms);
  sensor_set_register(kCaptureCommand, 0xFF);
  tee_sleep_ms(3);
  // The first byte names the register; the flag is taken from the fourth byte received.
  const uint8_t tx[4] = {kInterruptFlagRegister, 0x00, 0xFF, 0xFF};
  uint8_t rx[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  tee_spi_transfer(tx, 4, rx);
  // The flag is already in rx, so these closing writes, which differ by type, cannot change the
  // result.
  if (is_sorrel(type)) {
    sensor_set_register(fpchip::kRegDummySearch, 72);
  } else {
    sensor_set_register(fpchip::kRegControl, fpchip::kControlCapture);
  }
  // Only bit 3 counts: 0x0A contains 0x08 and passes, 0x02 does not and gives FP_ERR_PARAN.
  return (rx[3] & kInterruptBit) ? 0 : FP_ERR_PARAN;
}

int fpsorrel_load_properties() { return fpchip::load_properties(g_state); }

int fpsorrel_save_properties() { return fpchip::save_properties(g_state); }

// As in the other getters, a null pointer is skipped and is not an error.
int fpsorrel_get_refctrl(int* out) {
  if (out) *out = g_record.refctrl;
  return 0;
}

int fpsorrel_get_cover_value(int* out) {
  if (out) *out = g_record.cover_value;
  return 0;
}

int fpsorrel_get_refdmy(int* out) {
  if (out) *out = g_record.refdmy;
  return 0;
}

int fpsorrel_get_interrupt_parameters(int* n, int* m) {
  if (n) *n = g_record.interrupt_param_n;
  if (m) *m = g_record.interrupt_param_m;
  return 0;
}

void fpsorrel_get_bkg_value(int* out) {
  if (out) *out = g_record.bkg_value;
}

void fpsorrel_get_bkg_saved(int* out) {
  if (out) *out = g_record.bkg_saved;
}

void fpsorrel_get_cali_saved(int* out) {
  if (out) *out = g_record.cali_saved;
}

// Hands out the record's own image, not a copy: writes through the pointer change the record, and
// the caller must not free it.
uint8_t* fpsorrel_get_bkg_image() { return g_record.bkg_image; }

// The setters change only the record in memory, without a range check and without touching the
// sensor.
void fpsorrel_set_refctrl(int value) { g_record.refctrl = value; }
void fpsorrel_set_cover_value(int value) { g_record.cover_value = value; }
void fpsorrel_set_refdmy(int value) { g_record.refdmy = value; }

void fpsorrel_set_interrupt_parameters(int n, int m) {
  g_record.interrupt_param_n = n;
  g_record.interrupt_param_m = m;
}

void fpsorrel_set_bkg_value(int value) { g_record.bkg_value = value; }
void fpsorrel_set_bkg_saved(int value) { g_record.bkg_saved = value; }
void fpsorrel_set_cali_saved(int value) { g_record.cali_saved = value; }

// The frame must hold FPSORREL_FRAME_SIZE bytes and must not overlap the record's own image, which
// memcpy does not allow. A null frame keeps the old image. The saved flag and the background value
// are set separately.
void fpsorrel_set_bkg_image(const uint8_t* frame) {
  if (frame) memcpy(g_record.bkg_image, frame, FPSORREL_FRAME_SIZE);
}
