// Brine chip library: its table, creation, the mode state machine, frame
// reads, the partial read of grey and temperature, and the properties file.
#include <string.h>
#include <tee/reset.h>

#include "fingerprint/chip/brine_state.h"
#include "fingerprint/chip/chip_internal.h"
#include "fingerprint/chip/fp_chip.h"

namespace fpbrine {

namespace {

// Binds the shared fpchip code to the Brine sensor: most functions here pass on kModel, the chip's
// fixed numbers and callbacks, g_state, its mode and calibration state, or both. The getters and
// setters work directly on g_record, the properties held in memory, from which g_state's fields
// are made. Setting a property changes memory only; loading and saving are separate calls.
constexpr int kSpiSpeed = 4;
constexpr int kDetectAttempts = 3;

fpbrine_properties g_record;

void reset_brine() { fpchip::reset_state(g_state); }

// The variable exists for its initializer, which registers reset_brine during static
// initialization; nothing reads the value.
[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_brine);

}  // namespace

fpchip::ChipState g_state{fpchip::kIdle, 0, 0, 1, -1, fpchip::fields_of(g_record)};

namespace {

fpchip::ChipModel make_model() {
  fpchip::ChipModel m{};
  m.name = "fpbrine";
  // A row takes one byte more than its column count, so stepping from row to row must use the
  // stride, not the width.
  m.frame = {FPBRINE_ROWS, FPBRINE_STRIDE - 1, FPBRINE_STRIDE};
  m.first_row = 94;
  m.line = 79;
  m.still_capturing = 0x45;
  m.reg_refctrl = 28;
  m.reg_refdmy = 32;
  m.grey_value_shift = 0;
  m.capture_columns = 65;
  m.detect_rows = 32;
  m.partial_rows = 31;
  m.partial_length = 6144;
  m.partial_checks_row_dummy = false;
  m.counter_reg = 72;
  m.detect_flag_reg = -1;
  m.dummy_search_writes_44_20 = true;
  m.dark_limit = 64;
  m.dummy_press_limit = 1024;
  m.dead_pixel_limit = 64;
  m.band_low = 0.1;
  m.band_high = 0.4;
  m.special_dummy_row = 31;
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
  // These pointers lead from the shared code back to the wrappers below, which themselves call
  // fpchip::capture_mode, detect_mode and read_frame. Those three must not call their own pointer
  // in the model, or the calls would never end.
  m.capture_mode = fpbrine_capture_mode;
  m.detect_mode = fpbrine_detect_mode;
  m.read_frame = fpbrine_read_image;
  m.press_detect = fpbrine_press_detect;
  return m;
}

}  // namespace

// Filled in at run time during static initialization, so initializers in other source files cannot
// count on it being ready.
const fpchip::ChipModel kModel = make_model();

}  // namespace fpbrine

using fpbrine::g_record;
using fpbrine::g_state;
using fpbrine::kModel;

int fpbrine_create(int cover_type) { return fpchip::create_cover_two(kModel, g_state, cover_type, fpbrine::kSpiSpeed); }

// Only the mode changes; the properties in g_record stay as they are.
int fpbrine_destroy() {
  g_state.mode_state = fpchip::kIdle;
  return 0;
}

int fpbrine_reset_mode() { return fpchip::reset_mode(g_state); }

int fpbrine_capture_mode() { return fpchip::capture_mode(kModel, g_state); }

int fpbrine_idle_mode() { return fpchip::idle_mode(g_state); }

int fpbrine_detect_mode() { return fpchip::detect_mode(kModel, g_state, 240, fpbrine::kDetectAttempts); }

// Same path as fpbrine_detect_mode, but with 248 in place of 240 and 1 in place of
// kDetectAttempts.
int fpbrine_detect_mode_alt() { return fpchip::detect_mode(kModel, g_state, 248, 1); }

int fpbrine_read_image(uint8_t* out, int size, int n) { return fpchip::read_frame(kModel, out, size, n); }

int fpbrine_get_grey_avg(int value, int* grey, int* temperature) {
  return fpchip::grey_average(kModel, value, grey, temperature);
}

// Takes a new frame and copies the first byte of each row, from the stored background and from
// that frame. Either output may be null; one that is given needs room for FPBRINE_ROWS bytes. When
// the read fails, both are left untouched.
int fpbrine_read_columns(uint8_t* background_column, uint8_t* frame_column) {
  fpbrine_capture_mode();
  uint8_t frame[FPBRINE_FRAME_SIZE];
  int rc = fpbrine_read_image(frame, FPBRINE_FRAME_SIZE, 1);
  if (rc != 0) return rc;
  for (int i = 0; i < FPBRINE_ROWS; ++i) {
    if (background_column) background_column[i] = g_record.bkg_image[FPBRINE_STRIDE * i];
    if (frame_column) frame_column[i] = frame[FPBRINE_STRIDE * i];
  }
  return 0;
}

int fpbrine_load_properties() { return fpchip::load_properties(g_state); }

int fpbrine_save_properties() { return fpchip::save_properties(g_state); }

int fpbrine_get_refctrl(int* out) {
  if (out) *out = g_record.refctrl;
  return 0;
}

int fpbrine_get_cover_value(int* out) {
  if (out) *out = g_record.cover_value;
  return 0;
}

int fpbrine_get_refdmy(int* out) {
  if (out) *out = g_record.refdmy;
  return 0;
}

int fpbrine_get_interrupt_parameters(int* n, int* m) {
  if (n) *n = g_record.interrupt_param_n;
  if (m) *m = g_record.interrupt_param_m;
  return 0;
}

void fpbrine_get_bkg_value(int* out) {
  if (out) *out = g_record.bkg_value;
}

void fpbrine_get_bkg_saved(int* out) {
  if (out) *out = g_record.bkg_saved;
}

void fpbrine_get_cali_saved(int* out) {
  if (out) *out = g_record.cali_saved;
}

// Hands out the stored image itself, not a copy: writing through the pointer changes the
// background that fpbrine_read_columns uses.
uint8_t* fpbrine_get_bkg_image() { return g_record.bkg_image; }

void fpbrine_set_refctrl(int value) { g_record.refctrl = value; }
void fpbrine_set_cover_value(int value) { g_record.cover_value = value; }
void fpbrine_set_refdmy(int value) { g_record.refdmy = value; }

void fpbrine_set_interrupt_parameters(int n, int m) {
  g_record.interrupt_param_n = n;
  g_record.interrupt_param_m = m;
}

void fpbrine_set_bkg_value(int value) { g_record.bkg_value = value; }
void fpbrine_set_bkg_saved(int value) { g_record.bkg_saved = value; }
void fpbrine_set_cali_saved(int value) { g_record.cali_saved = value; }

// A null frame keeps the old background; any other must hold FPBRINE_FRAME_SIZE bytes. bkg_saved
// and bkg_value are not touched and have setters of their own.
void fpbrine_set_bkg_image(const uint8_t* frame) {
  if (frame) memcpy(g_record.bkg_image, frame, FPBRINE_FRAME_SIZE);
}
