// The control side that the 8-bit sensor models (Brine, Wisp, and Sorrel in
// its two types) share: the static state of a chip library, its mode state
// machine, frame and partial reads, the reference-control and dummy-reference
// calibration, the interrupt parameter, the factory tests and the properties
// file. Written once over a table per chip type (ChipModel); what a model does
// in a way of its own (its reference-control search, the Sorrel types'
// registers) stays in the model's file and reaches the core through the
// table's hooks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fingerprint/chip/frame_processing.h"

namespace fpchip {

enum ModeState { kIdle = 0, kDetect = 1, kCapture = 2, kReset = 3 };

// Register numbers common to every 8-bit model.
constexpr uint8_t kRegStatus = 0;
constexpr uint8_t kRegControl = 16;
constexpr uint8_t kRegClock = 20;  // detect clock; test charge in the dead-pixel test
constexpr uint8_t kRegCover = 24;
constexpr uint8_t kRegDummySearch = 44;
constexpr uint8_t kRegRows = 48;
constexpr uint8_t kRegColumns = 52;
constexpr uint8_t kRegReadMode = 56;
constexpr uint8_t kRegParamN = 64;
constexpr uint8_t kRegParamM = 68;
constexpr uint8_t kRegReadRows = 80;
constexpr uint8_t kRegDetectControl = 96;
constexpr uint8_t kFrameCommand = 0x78;
constexpr uint8_t kControlCapture = 240;
constexpr uint8_t kDetectControlNormal = 160;
constexpr uint8_t kDetectControlMeasure = 224;
constexpr int kParamM = 127;

// The largest raw frame of these models (Sorrel's 112 rows of 97 bytes).
constexpr int kMaxStride = 97;
constexpr int kMaxFrameBytes = 112 * 97;

// The calibration record of a chip library: where its fields lie. The
// record is stored byte for byte as "sensor.properties".
struct PropertyFields {
  int32_t* refctrl;
  int32_t* cover_value;
  int32_t* refdmy;
  int32_t* param_m;
  int32_t* param_n;
  int32_t* bkg_saved;
  int32_t* cali_saved;
  int32_t* bkg_value;
  uint8_t* bkg_image;
  void* record;
  size_t record_size;
};

template <class Record>
constexpr PropertyFields fields_of(Record& r) {
  return {&r.refctrl,  &r.cover_value, &r.refdmy,    &r.interrupt_param_m, &r.interrupt_param_n,
          &r.bkg_saved, &r.cali_saved,  &r.bkg_value, r.bkg_image,          &r,
          sizeof(Record)};
}

// The static state of one chip library (shared by the types it drives).
struct ChipState {
  int mode_state;
  int refctrl_done;
  int interrupt_retry;
  uint32_t interrupt_sleep_ms;  // 1 at start
  int previous_param_n;         // -1 at start
  PropertyFields props;
};

// Back to the state at start: zeros, a zero record, the two statics.
void reset_state(ChipState& state);

// One chip type.
struct ChipModel {
  const char* name;  // "fpbrine": the prefix of the library's message tags
  FrameGeometry frame;
  int first_row;  // received byte where row 0 of a frame transfer begins
  int line;       // received bytes from one row to the next
  uint8_t still_capturing;  // status register while capture mode runs
  uint8_t reg_refctrl;
  uint8_t reg_refdmy;       // also the grey search value of the partial read
  int grey_value_shift;     // the partial read's value goes to reg_refdmy shifted left this far
  uint8_t capture_columns;  // register 52 in capture mode
  uint8_t detect_rows;      // registers 48, 80 and 52 in detect mode
  uint8_t partial_rows;     // registers 80 and 48 of the partial read; 52 takes two more
  uint32_t partial_length;  // bytes of the partial read's transfer
  bool partial_checks_row_dummy;  // a zero dummy byte of each row is logged (else bytes 0..2 of row 0)
  uint8_t counter_reg;      // the detect counter read by the interrupt measurement
  int detect_flag_reg;      // written 8 in detect mode with a flag; -1: none
  bool dummy_search_writes_44_20;
  int dark_limit;           // pixels below 40 that a not-dark frame may have
  int dummy_press_limit;    // pressed pixels that the dummy search tolerates
  int dead_pixel_limit;
  double band_low;          // the dead-pixel band, as shares of 512 - mean
  double band_high;
  int special_dummy_row;    // the dummy row checked alone in the dead-pixel test

  // The dummy search: values 0..dummy_hi, the first probe at the base and
  // the second at dummy_second (or base + dummy_second when relative); the
  // result d = base | (mid << dummy_shift) is only logged when outside
  // dummy_range (under dummy_label) and stored when 0 < d <= dummy_store_max.
  int dummy_hi;
  int dummy_second;
  bool dummy_second_relative;
  int dummy_shift;
  int dummy_range_lo;
  int dummy_range_hi;
  const char* dummy_label;
  int dummy_store_max;
  int (*dummy_base)();

  // Hooks of the model. write_level: the capture level's register, with
  // the Sorrel type's 44 = 72 (after the level in the reference-control
  // set-up, where level_first is true; before it elsewhere).
  void (*write_level)(uint8_t level, bool level_first);
  void (*write_read_step)(int step);  // frame read and partial read: register 56 (and 60)
  void (*write_detect_timing)();      // detect mode: the clock and read registers
  int (*capture_mode)();
  int (*detect_mode)();
  int (*read_frame)(uint8_t* out, int size, int step);
  int (*press_detect)(const uint8_t* frame, int size, const uint8_t* background, uint8_t level);
};

// The register hooks of the models whose capture level is register 36
// (Brine, Wisp and Sorrel's tansy type): the level alone; the read step
// n as 56 = n * 8 + 1; the detect timing as 56 = 9 and the clock register
// from ck_period.
void level36_write_level(uint8_t level, bool level_first);
void level36_write_read_step(int step);
void level36_write_detect_timing();

// A message tag: the model's name followed by a suffix ("fpwisp" and
// "_create" give "fpwisp_create").
struct Tag {
  char text[64];
};
Tag tag(const ChipModel& model, const char* suffix);

// Brine's creation rule, which Wisp shares: the interrupt wait from
// ck_period, the SPI speed, cover type 2 only (cover_value 15).
int create_cover_two(const ChipModel& model, ChipState& state, int cover_type, int spi_speed);

int reset_mode(ChipState& state);
int capture_mode(const ChipModel& model, ChipState& state);
int idle_mode(ChipState& state);
// Detect mode with explicit values: the detect registers with 96 = value96,
// 64 = n, 68 = m, the flag register when flag is set, 16 = value16, then
// the detect command; mode state 1.
void write_detect(const ChipModel& model, ChipState& state, uint8_t value96, uint8_t n, uint8_t m, bool flag,
                  uint8_t value16);
// Detect mode with the stored interrupt parameters after up to `attempts`
// capture-mode attempts; 0 whatever happened (nothing written when capture
// mode never came).
int detect_mode(const ChipModel& model, ChipState& state, uint8_t value16, int attempts);

// Frame transfers through the shared buffers. frame_fits: whether `rows`
// rows fit the shared buffers (and the buffers are there).
bool frame_fits(const ChipModel& model, int rows);
// One 0x78 transfer for `rows` rows, the received block copied to imgbuf,
// rows copied to out.
void transfer_rows(const ChipModel& model, uint8_t* out, int rows);
// Brine's and Wisp's read: size / stride rows with the read step n; 0, or -1
// with no SPI traffic when the transfer would not fit the shared buffers.
int read_frame(const ChipModel& model, uint8_t* out, int size, int n);
// The partial read with the grey search value: grey average of the first
// three rows' dummy bytes and the temperature (row 1's); 0, or -1 for a
// value outside 0..255.
int grey_average(const ChipModel& model, int value, int* grey, int* temperature);

// Reference-control calibration steps. refctrl_begin: mode 2 and the
// registers; 0, or the mode's code (logged). refctrl_frame: the scratch
// frame, or null (logged).
int refctrl_begin(const ChipModel& model, ChipState& state);
uint8_t* refctrl_frame();
// The test of a setting: the frame at that setting is not dark.
bool refctrl_passes(const ChipModel& model, uint8_t* frame, int setting);
// Logs and answers the failure of the test of 0.
int refctrl_dark_at_zero();
// Brine's coarse step and bisection (the test of 0 passed). The pixel sums
// of the frames at 64 and 128 when they passed (0 otherwise).
struct CoarseSums {
  int64_t at_64;
  int64_t at_128;
};
int coarse_fine_search(const ChipModel& model, uint8_t* frame, CoarseSums* sums);
// The frame at the found setting once more (its check only logs).
void refctrl_final_frame(const ChipModel& model, uint8_t* frame, int setting);
int64_t pixel_sum(const ChipModel& model, const uint8_t* frame);
// The first-calibration and lower-setting rule, then the dummy search with
// the target grey: the calibration's result.
int refctrl_conclude(const ChipModel& model, ChipState& state, int setting, int target);

// The dummy-reference search toward the target grey; 0 or -3093.
int calc_refdmy(const ChipModel& model, ChipState& state, int target);

// The interrupt measurement after the detect registers have been written:
// sleep, capture, the counter, the choice of paraN, detect mode; 0 or -3094.
int measure_interrupt(const ChipModel& model, ChipState& state);
int clear_interrupt_parameters(ChipState& state);
// Brine's and Wisp's measurement: the detect registers for measuring (96 =
// 224, paraN 0, paraM 127, 16 = 240) when capture mode is or comes, then
// measure_interrupt.
int calc_interrupt_parameters(const ChipModel& model, ChipState& state);

int deadpix_factory_test(const ChipModel& model, ChipState& state);
int interrupt_factory_test_pre(const ChipModel& model, ChipState& state);
// Brine's and Wisp's interrupt test: capture mode and 10 ms; always 0.
int interrupt_factory_test(const ChipModel& model);

int load_properties(ChipState& state);
int save_properties(ChipState& state);

// 1 when the squared correlation of the two frames' dummy columns is below
// 0.8 (or a column is constant), else 0.
int column_changed(const FrameGeometry& g, const uint8_t* frame, const uint8_t* background);

}  // namespace fpchip
