// Wisp chip library: its table and static state, creation, modes, frame and
// partial reads, the create-time column check, calibration with a plain
// search of the reference control, the interrupt parameter, the factory
// tests and the properties file.
#include <string.h>
#include <tee/reset.h>

#include "fingerprint/chip/chip_core.h"
#include "fingerprint/chip/chip_internal.h"
#include "fingerprint/chip/fp_chip.h"

namespace {

constexpr int kSpiSpeed = 3;
constexpr int kDetectAttempts = 3;
// A row takes FPWISP_STRIDE bytes, one more than the image columns; the extra byte is the dummy
// column, so offsets use the stride and image counts use the smaller width.
constexpr fpchip::FrameGeometry kFrame{FPWISP_ROWS, FPWISP_STRIDE - 1, FPWISP_STRIDE};

fpwisp_properties g_record;
// Built from g_record, which has to stay declared above it: objects of one file are initialised in
// the order they are declared. The shared chip code is handed this state, while the getters and
// setters below work on g_record directly.
fpchip::ChipState g_state{fpchip::kIdle, 0, 0, 1, -1, fpchip::fields_of(g_record)};

// Fields that are not set here keep the default from the empty braces. The function pointers at
// the end lead the shared code back to this chip's own entry points, so a change to one of those
// also changes what the shared code runs.
fpchip::ChipModel make_model() {
  fpchip::ChipModel m{};
  m.name = "fpwisp";
  m.frame = kFrame;
  m.first_row = 78;
  m.line = 63;
  m.still_capturing = 0x45;
  // Registers 28 and 32 swap their roles against Brine's.
  m.reg_refctrl = 32;
  m.reg_refdmy = 28;
  m.grey_value_shift = 0;
  m.capture_columns = 49;
  m.detect_rows = 24;
  m.partial_rows = 23;
  m.partial_length = 4096;
  m.partial_checks_row_dummy = false;
  m.counter_reg = 72;
  m.detect_flag_reg = -1;
  m.dummy_search_writes_44_20 = false;
  m.dark_limit = 48;
  m.dummy_press_limit = 576;
  m.dead_pixel_limit = 48;
  m.band_low = 0.1;
  m.band_high = 0.4;
  m.special_dummy_row = 23;
  m.dummy_hi = 255;
  m.dummy_second = 255;
  m.dummy_second_relative = false;
  m.dummy_shift = 0;
  m.dummy_range_lo = 0x50;
  m.dummy_range_hi = 0x80;
  m.dummy_label = "tansy";
  m.dummy_store_max = 254;
  m.dummy_base = nullptr;
  m.write_level = fpchip::level36_write_level;
  m.write_read_step = fpchip::level36_write_read_step;
  m.write_detect_timing = fpchip::level36_write_detect_timing;
  m.capture_mode = fpwisp_capture_mode;
  m.detect_mode = fpwisp_detect_mode;
  m.read_frame = fpwisp_read_image;
  m.press_detect = fpwisp_press_detect;
  return m;
}

const fpchip::ChipModel kModel = make_model();

void reset_wisp() { fpchip::reset_state(g_state); }

// Initialising this variable is what registers reset_wisp. Nothing reads the value afterwards,
// hence maybe_unused.
[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_wisp);

// The reference control: the highest setting below 255 whose frame is not
// dark, by bisection from 0 (which must pass) to 255 (never tested).
int calc_refctrl() {
  // Written first, so the old value is gone before refctrl_begin runs, even when the calibration
  // stops early.
  g_state.previous_param_n = -1;
  int rc = fpchip::refctrl_begin(kModel, g_state);
  if (rc != 0) return rc;
  uint8_t* frame = fpchip::refctrl_frame();
  if (!frame) return FP_ERR_DARK;
  // This test gives the search its starting rule, that lo has passed. If even 0 is dark there is
  // nothing to bisect, and the result of refctrl_dark_at_zero is returned.
  if (!fpchip::refctrl_passes(kModel, frame, 0)) return fpchip::refctrl_dark_at_zero();
  int lo = 0;
  int hi = 255;
  // On each pass lo has passed and hi has failed or is the untested 255. If settings up to 100
  // pass, the tests run 127, 63, 95, 111, 103, 99, 101, 100 and end with lo 100 and hi 101. If
  // every test passes, lo ends at 254.
  while (hi - lo > 1) {
    const int mid = (lo + hi) >> 1;
    if (fpchip::refctrl_passes(kModel, frame, mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // The last setting tried may have been a failing one, so the frame is done again at lo before
  // its mean is taken.
  fpchip::refctrl_final_frame(kModel, frame, lo);
  const int mean = static_cast<int>(fpchip::pixel_sum(kModel, frame) / kFrame.pixels());
  return fpchip::refctrl_conclude(kModel, g_state, lo, mean);
}

}  // namespace

int fpwisp_create(int cover_type) { return fpchip::create_cover_two(kModel, g_state, cover_type, kSpiSpeed); }

int fpwisp_destroy() {
  // Only the mode changes; the calibration values in g_record stay as they are.
  g_state.mode_state = fpchip::kIdle;
  return 0;
}

int fpwisp_reset_mode() { return fpchip::reset_mode(g_state); }

int fpwisp_capture_mode() { return fpchip::capture_mode(kModel, g_state); }

int fpwisp_idle_mode() { return fpchip::idle_mode(g_state); }

int fpwisp_detect_mode() { return fpchip::detect_mode(kModel, g_state, 240, kDetectAttempts); }

// Differs from fpwisp_detect_mode in passing 248 instead of 240 and making one attempt instead of
// three. The chip table points to the other form.
int fpwisp_detect_mode_alt() { return fpchip::detect_mode(kModel, g_state, 248, 1); }

int fpwisp_read_image(uint8_t* out, int size, int n) { return fpchip::read_frame(kModel, out, size, n); }

int fpwisp_get_grey_avg(int value, int* grey, int* temperature) {
  return fpchip::grey_average(kModel, value, grey, temperature);
}

int fpwisp_column_changed(const uint8_t* frame, const uint8_t* background) {
  return fpchip::column_changed(kFrame, frame, background);
}

int fpwisp_calc_init_parameters() {
  int result = calc_refctrl();
  // Set whether or not the calibration succeeded; the result was taken before and is returned
  // unchanged.
  g_state.mode_state = fpchip::kReset;
  return result;
}

int fpwisp_calc_refdmy(int target) { return fpchip::calc_refdmy(kModel, g_state, target); }

int fpwisp_calc_interrupt_parameters() { return fpchip::calc_interrupt_parameters(kModel, g_state); }

int fpwisp_clear_interrupt_parameters() { return fpchip::clear_interrupt_parameters(g_state); }

int fpwisp_deadpix_factory_test() { return fpchip::deadpix_factory_test(kModel, g_state); }

int fpwisp_interrupt_factory_test_pre() { return fpchip::interrupt_factory_test_pre(kModel, g_state); }

int fpwisp_interrupt_factory_test() { return fpchip::interrupt_factory_test(kModel); }

int fpwisp_load_properties() { return fpchip::load_properties(g_state); }

int fpwisp_save_properties() { return fpchip::save_properties(g_state); }

int fpwisp_get_refctrl(int* out) {
  if (out) *out = g_record.refctrl;
  return 0;
}

int fpwisp_get_cover_value(int* out) {
  if (out) *out = g_record.cover_value;
  return 0;
}

int fpwisp_get_refdmy(int* out) {
  if (out) *out = g_record.refdmy;
  return 0;
}

// Each pointer is tested by itself, so a caller may ask for just one of the two values by passing
// null for the other.
int fpwisp_get_interrupt_parameters(int* n, int* m) {
  if (n) *n = g_record.interrupt_param_n;
  if (m) *m = g_record.interrupt_param_m;
  return 0;
}

void fpwisp_get_bkg_value(int* out) {
  if (out) *out = g_record.bkg_value;
}

void fpwisp_get_bkg_saved(int* out) {
  if (out) *out = g_record.bkg_saved;
}

void fpwisp_get_cali_saved(int* out) {
  if (out) *out = g_record.cali_saved;
}

// Hands out the record's own buffer, not a copy: writing through the pointer changes the record,
// and a later fpwisp_set_bkg_image changes what the holder sees.
uint8_t* fpwisp_get_bkg_image() { return g_record.bkg_image; }

// Like the setters below, changes only the record in memory; saving is the separate call
// fpwisp_save_properties.
void fpwisp_set_refctrl(int value) { g_record.refctrl = value; }
void fpwisp_set_cover_value(int value) { g_record.cover_value = value; }
void fpwisp_set_refdmy(int value) { g_record.refdmy = value; }

void fpwisp_set_interrupt_parameters(int n, int m) {
  g_record.interrupt_param_n = n;
  g_record.interrupt_param_m = m;
}

void fpwisp_set_bkg_value(int value) { g_record.bkg_value = value; }
void fpwisp_set_bkg_saved(int value) { g_record.bkg_saved = value; }
void fpwisp_set_cali_saved(int value) { g_record.cali_saved = value; }

void fpwisp_set_bkg_image(const uint8_t* frame) {
  // The frame must hold FPWISP_FRAME_SIZE bytes. A null frame keeps the old background, and
  // bkg_value and bkg_saved are not touched in either case.
  if (frame) memcpy(g_record.bkg_image, frame, FPWISP_FRAME_SIZE);
}
