// The fingerprint sensor chip layer: SPI register access, sensor modes and
// the shared buffers common to every sensor model, and the chip library of
// each model (functions prefixed fpbrine_, fpwisp_, fpsorrel_, fpquill_).
//
// Everything runs on the trusted application's single thread over static
// state. The layer reaches the sensor and secure storage through the porting
// layer (fp_porting.h) and the model driver's records through the binding
// below.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Product ids of register 4, one per chip type. The Sorrel model drives two
// types whose ids differ only in bit 4. A failed id read gives 0x00.
constexpr int FP_PRODUCT_ID_BRINE = 0x52;
constexpr int FP_PRODUCT_ID_WISP = 0x41;
constexpr int FP_PRODUCT_ID_QUILL = 0x73;
constexpr int FP_PRODUCT_ID_SORREL = 0x24;
constexpr int FP_PRODUCT_ID_TANSY = 0x34;

// Result codes of the chip layer.
constexpr int FP_ERR_READBACK = -3199;   // register read-back mismatch
constexpr int FP_ERR_NOT_READY = -3198;  // sensor not ready, chip not recognised
constexpr int FP_ERR_MODE = -3197;       // mode out of range
constexpr int FP_ERR_DARK = -3195;       // too many dark pixels
constexpr int FP_ERR_VARIANT = -3194;    // variant byte mismatch
constexpr int FP_ERR_COVER = -3100;      // unsupported cover type
constexpr int FP_ERR_DEADPIX = -3095;    // dead-pixel test failed
constexpr int FP_ERR_PARAN = -3094;      // paraN out of range
constexpr int FP_ERR_REFDMY = -3093;     // dummy-reference calibration failed
constexpr int FP_ERR_NOMEM = -3084;      // allocation failed

// ---------------------------------------------------------------------------
// Binding to the model driver. The chip code reads fields of the stored
// configuration record (the client's 328-byte `protocol_config`, at its wire
// offsets) and the `capture_level` of the driver's current capture context
// (its first byte), and clears the driver's `bkg_stored` flag when a
// calibration lowers the reference control. The driver binds at create;
// until then the chip code reads zeros and clears nothing.
constexpr size_t FP_CONFIG_COVER_TYPE_OFFSET = 32;           // int32
constexpr size_t FP_CONFIG_INTERRUPT_THRESHOLD_OFFSET = 260;  // int32
constexpr size_t FP_CONFIG_CK_PERIOD_OFFSET = 264;           // int32
constexpr size_t FP_CONFIG_DETECT_LEVEL_OFFSET = 316;        // byte
constexpr size_t FP_CONFIG_SIZE = 328;

struct fp_chip_binding {
  const void* config;                     // the stored configuration record
  const void* const* capture_context;     // the driver's pointer to its current capture context
  int* bkg_stored;                        // the driver's background flag
};

// Copies the binding; nullptr unbinds.
void fp_chip_bind(const fp_chip_binding* binding);

// ---------------------------------------------------------------------------
// Register access, modes and identification.

// Register write {reg, value, FF, FF}; 0.
int sensor_set_register(uint8_t reg, uint8_t value);
// Two-byte command {command, value}; 0.
int sensor_send_command(uint8_t command, uint8_t value);
// Register read with read-back check: 0 with the value in *out, or
// FP_ERR_READBACK with *out untouched.
int sensor_get_register(uint8_t reg, uint8_t* out);
// Block read of n bytes (command 0x70) into out, through the shared buffers.
void sensor_read_block(uint8_t* out, int n);
// Block write of n data bytes behind the command byte, through the shared buffers.
void sensor_write_block(uint8_t command, const uint8_t* data, int n);

// Mode 0 idle, 1 finger detect, 2 capture, 3 reset: 0, FP_ERR_MODE or
// FP_ERR_NOT_READY (modes 2 and 3 wait for the ready status).
int sensor_set_mode(int mode);
// Reset mode, then register 4; the id byte, 0 when the read fails.
int sensor_read_product_id();
// 0 when register 0x90 holds 0x44, else FP_ERR_VARIANT.
int sensor_check_variant();
// Mode (0..4, 4 = none) and secondary-id mode (0..4, 4 = none) with readiness
// and secondary-id checks: 0, FP_ERR_MODE or FP_ERR_NOT_READY.
int sensor_sid_set_mode(int mode, int sid_mode);
// sensor_sid_set_mode(4, 3).
int sensor_sid_check();

// Raw register read {reg, FF, FF, FF}: a static record of the four received
// bytes, one per int, overwritten by the next call.
const int* sensor_read_raw_register(uint8_t reg);
// Raw data read of n bytes (0x04, then 0xFF): the received bytes to out, the
// 8 status bytes cleared; 0. -1 for n below 1, FP_ERR_NOMEM when the call's
// own buffers cannot be had; out and status are then untouched.
int sensor_read_raw_data(int n, uint8_t* out, uint8_t* status);

// ---------------------------------------------------------------------------
// Shared buffers.
constexpr size_t SENSOR_BUFFER_SIZE = 30720;       // inbuf, outbuf, imgbuf, tmpimagebuf
constexpr size_t SENSOR_READIMAGEBUF_SIZE = 61440;  // readimagebuf

// Allocates the five buffers unless already done: 0, or FP_ERR_NOMEM with
// every buffer freed again and the layer still uninitialised.
int init_sensor_buffer();
// Frees the buffers and clears the pointers; 0.
int free_sensor_buffer();
uint8_t* sensor_get_inbuf();
uint8_t* sensor_get_outbuf();
uint8_t* sensor_get_imgbuf();
uint8_t* sensor_get_readimagebuf();
uint8_t* sensor_get_tmpimagebuf();

// ---------------------------------------------------------------------------
// Frame statistics over frames of `rows` rows of `stride` bytes whose byte 0
// is the dummy column (never counted as a pixel).

// FP_ERR_DARK when more than `limit` pixels are below `threshold`, else 0.
// stride - 1 must be a multiple of 8.
int sensor_bkg_check_by_temperate(const uint8_t* frame, int rows, int stride, int threshold, int limit);
// base - (m >> 1), m the largest frame byte in 1..254 where the reference is
// not 255; base when there is none.
int sensor_calc_level(const uint8_t* frame, const uint8_t* reference, int rows, int stride, int base);
// 1 when more than 8 pixels of the first rows are 255, else 0.
int sensor_check_saturation(const uint8_t* frame, int rows, int stride);

// Statistics over plain byte runs.
int sensor_byte_sum(const uint8_t* data, int n);
// Bytes below 32.
int sensor_count_dark(const uint8_t* data, int n);
// FP_ERR_DARK when more than limit bytes are below 32, else 0.
int sensor_check_dark(const uint8_t* data, int n, int limit);
// (base - (m >> 1)) & 0xFF, m the largest byte in 1..254; base & 0xFF when none.
int sensor_level_from_buffer(const uint8_t* data, int n, int base);
// 1 when (bytes equal to 255) - max(allowance, 0) exceeds limit, else 0.
int sensor_check_saturation_count(const uint8_t* data, int n, int allowance, int limit);
// Sum of data[offset + i * step] for i in 0..count-1; count is 0..112, else -1.
int sensor_strided_sum(const uint8_t* data, int offset, int step, int count);

// ---------------------------------------------------------------------------
// Brine: a 64 x 64 pixel array with one dummy column.
constexpr int FPBRINE_ROWS = 64;
constexpr int FPBRINE_STRIDE = 65;
constexpr int FPBRINE_FRAME_SIZE = FPBRINE_ROWS * FPBRINE_STRIDE;  // 4160, a raw frame
constexpr int FPBRINE_PROPERTIES_SIZE = 4192;
constexpr int32_t FPBRINE_NO_BACKGROUND = 0x7FFFFFFF;

// The calibration record, stored byte for byte as "sensor.properties"
// (32-bit little-endian ints, no padding).
struct fpbrine_properties {
  int32_t refctrl;            // register 28 in capture mode
  int32_t cover_value;        // register 24 in capture mode
  int32_t refdmy;             // register 32 in capture mode
  int32_t interrupt_param_m;  // register 68 in detect mode
  int32_t interrupt_param_n;  // paraN, register 64 in detect mode
  int32_t bkg_saved;
  int32_t cali_saved;
  int32_t bkg_value;          // FPBRINE_NO_BACKGROUND when there is none
  uint8_t bkg_image[FPBRINE_FRAME_SIZE];
};
static_assert(sizeof(fpbrine_properties) == FPBRINE_PROPERTIES_SIZE, "Brine properties record");

// Control and modes.
int fpbrine_create(int cover_type);
int fpbrine_destroy();
int fpbrine_reset_mode();
int fpbrine_capture_mode();
int fpbrine_idle_mode();
int fpbrine_detect_mode();
int fpbrine_detect_mode_alt();

// Frames. Reads size / 65 rows with register 56 = n * 8 + 1; 0, or -1 with
// no SPI traffic when the transfer would not fit the shared buffers.
int fpbrine_read_image(uint8_t* out, int size, int n);
// Partial read with the grey search value: the grey average of the dummy
// bytes of the first three rows and the temperature byte; 0, or -1.
int fpbrine_get_grey_avg(int value, int* grey, int* temperature);
// Capture mode and a frame; the 64 dummy bytes of the stored background and
// of the new frame; 0, or the frame read's -1.
int fpbrine_read_columns(uint8_t* background_column, uint8_t* frame_column);

// Calibration, interrupt parameters and factory tests.
int fpbrine_calc_init_parameters();
int fpbrine_calc_refdmy(int target);
int fpbrine_calc_interrupt_parameters();
int fpbrine_clear_interrupt_parameters();
int fpbrine_deadpix_factory_test();
int fpbrine_interrupt_factory_test_pre();
int fpbrine_interrupt_factory_test();
// About 16384 x r^2 of two 64-byte columns; -16384 when either is constant
// or its variance is below 16.
int fpbrine_column_correlation(const uint8_t* a, const uint8_t* b);

// ---------------------------------------------------------------------------
// Brine image processing, texture check and navigation: plain functions over
// the library's static scratch and the caller's buffers.
constexpr int FPBRINE_IMAGE_SIZE = 64 * 64;       // a processed image, no dummy column
constexpr int FPBRINE_TEXTURE_WORK_SIZE = 3 * FPBRINE_IMAGE_SIZE;
constexpr int FPBRINE_NAV_FRAME_SIZE = 32 * FPBRINE_STRIDE;  // every second row

// Pixels pressed against the background (0..4096); -1 for a size other
// than 4160, without reading. `level` is not used.
int fpbrine_press_detect(const uint8_t* frame, int size, const uint8_t* background, uint8_t level);
// The 64 x 64 image of the feature algorithm from a raw frame and the stored
// background at capture level `level`; all zero when no block is under the
// finger with its whole neighbourhood. `ignored` is not used.
void fpbrine_process_image(const uint8_t* frame, const uint8_t* background, uint8_t* out, void* ignored,
                           uint8_t level);
// Background test: *is_background = 1 when at most 100 of the first 4096
// bytes differ from the previous frame tested (zeros at start) by more
// than 9; the frame becomes the previous frame; returns the background
// score, also in *score. A size other than 4160 is logged and answers -1
// with *is_background = 0, nothing read and nothing kept. `ignored` is not
// used.
int fpbrine_tell_bkg(const uint8_t* frame, int size, int ignored, int* is_background, int* score);
// Ridge-like oriented structure of the frame: low for a bare sensor, -1 for
// a flat frame.
int fpbrine_bkg_score(const uint8_t* frame);

// Texture verdict of a processed image: the coverage percentage 30..100
// when it shows enough finger with fingerprint texture, 0 for too little
// finger, 102 for no texture, -1 when the orientation array cannot be had.
// `work` (FPBRINE_TEXTURE_WORK_SIZE bytes) receives the smoothed image, the
// equalised image and the mask.
int fpbrine_texture_check(const uint8_t* image, uint8_t* work);
// Mean agreement of the ridge orientations of pixels 4 apart: high for
// parallel ridges, low for noise, not a number when a direction finds no
// pair; -1.0 without memory for the orientation array (a heap block of
// 64 x 64 floats for the call).
double fpbrine_orientation_coherence(const uint8_t* smoothed, const uint8_t* mask);
void fpbrine_equalize(const uint8_t* image, const uint8_t* mask, uint8_t* out);
// Mean absolute difference over the inner 56 x 56 pixels.
int fpbrine_image_difference(const uint8_t* previous, const uint8_t* current);

// The arctangent of the orientation measures of every chip library: exact
// for |x| <= 2; +0.0 above 2 and for a value that is not a number, -0.0
// below -2.
double sensor_atan(double x);

// Bit-reversal permutation of the 64-point transforms.
extern const int sensor_fft_bit_reversal[64];

// Navigation. Frames are navigation frames (the first FPBRINE_NAV_FRAME_SIZE
// bytes of a frame read with n = 2; row i lies on background row 2 i).
// Start test: 1 when a finger covers more than 10 of the 64 blocks, with the
// tracking level (112, or 96 for a bright finger), the centroid in 1/256
// block units and the offset of the tracking level; else 0.
int fpbrine_nav_calibrate(const uint8_t* background, const uint8_t* frame, int* level, int* cx, int* cy,
                          int* offset);
// Tracker: 1 while both frames have more than 8 covered blocks, with the
// centroid moved to the current frame's and its change in dx, dy; large = 1
// when both have more than 50; else 0.
int fpbrine_nav_track(const uint8_t* previous, const uint8_t* current, const uint8_t* background, int offset,
                      int* cx, int* cy, int* dx, int* dy, int* large);
// Fills two 32 x 32 windows (row stride 64 ints) for the phase correlation;
// the frames point at pixel 0 of row 0 (byte 1).
void fpbrine_nav_prepare(const uint8_t* previous, const uint8_t* current, const uint8_t* background, int* a, int* b,
                         int offset);
// Phase correlation of two prepared 64 x 64 arrays (imaginary parts zero);
// the surface is left in a_re. A displacement s peaks at -s (mod 64).
void fpbrine_nav_correlate(int* a_re, int* a_im, int* b_re, int* b_im);
void fpbrine_fft2d(int* re, int* im, const int* bit_reversal);
void fpbrine_ifft2d(int* re, int* im, const int* bit_reversal);
void fpbrine_fft64(int* re, int* im, int shift);
// Direction of a finished gesture: 1, 2, 4, 8, or 0 for none.
int fpbrine_nav_direction(int row_motion, int row_shift, int col_motion, int col_shift, int frames);

// Properties file and accessors.
int fpbrine_load_properties();
int fpbrine_save_properties();
int fpbrine_get_refctrl(int* out);
int fpbrine_get_cover_value(int* out);
int fpbrine_get_refdmy(int* out);
int fpbrine_get_interrupt_parameters(int* n, int* m);
void fpbrine_get_bkg_value(int* out);
void fpbrine_get_bkg_saved(int* out);
void fpbrine_get_cali_saved(int* out);
uint8_t* fpbrine_get_bkg_image();
void fpbrine_set_refctrl(int value);
void fpbrine_set_cover_value(int value);
void fpbrine_set_refdmy(int value);
void fpbrine_set_interrupt_parameters(int n, int m);
void fpbrine_set_bkg_value(int value);
void fpbrine_set_bkg_saved(int value);
void fpbrine_set_cali_saved(int value);
void fpbrine_set_bkg_image(const uint8_t* frame);

// ---------------------------------------------------------------------------
// Wisp: a 48 x 48 pixel array with one dummy column.
constexpr int FPWISP_ROWS = 48;
constexpr int FPWISP_STRIDE = 49;
constexpr int FPWISP_FRAME_SIZE = FPWISP_ROWS * FPWISP_STRIDE;  // 2352, a raw frame
constexpr int FPWISP_IMAGE_SIZE = 48 * 48;                      // a processed image
constexpr int FPWISP_HALF_ROWS = 24;
constexpr int FPWISP_HALF_FRAME_SIZE = FPWISP_HALF_ROWS * FPWISP_STRIDE;  // 1176, every second row
constexpr int FPWISP_PROPERTIES_SIZE = 2384;
constexpr int FPWISP_TEXTURE_SCRATCH_SIZE = 4 * FPWISP_IMAGE_SIZE;

// The calibration record, stored byte for byte as "sensor.properties"
// (32-bit little-endian ints, no padding).
struct fpwisp_properties {
  int32_t refctrl;            // register 32 in capture mode
  int32_t cover_value;        // register 24 in capture mode
  int32_t refdmy;             // register 28 in capture mode
  int32_t interrupt_param_m;  // register 68 in detect mode
  int32_t interrupt_param_n;  // paraN, register 64 in detect mode
  int32_t bkg_saved;
  int32_t cali_saved;
  int32_t bkg_value;          // 0x7FFFFFFF when there is none
  uint8_t bkg_image[FPWISP_FRAME_SIZE];
};
static_assert(sizeof(fpwisp_properties) == FPWISP_PROPERTIES_SIZE, "Wisp properties record");

// Control and modes, as Brine's with the Wisp registers.
int fpwisp_create(int cover_type);
int fpwisp_destroy();
int fpwisp_reset_mode();
int fpwisp_capture_mode();
int fpwisp_idle_mode();
int fpwisp_detect_mode();
int fpwisp_detect_mode_alt();

// Frames: size / 49 rows with register 56 = n * 8 + 1 (n = 2: the half frame
// of every second row, n = 16: the test frame); 0, or -1 with no SPI traffic
// when the transfer would not fit the shared buffers.
int fpwisp_read_image(uint8_t* out, int size, int n);
// Partial read with the grey search value on register 28; 0, or -1.
int fpwisp_get_grey_avg(int value, int* grey, int* temperature);
// 1 when the dummy columns of the frame and the background no longer
// correlate (squared correlation below 0.8, or a constant column), else 0.
int fpwisp_column_changed(const uint8_t* frame, const uint8_t* background);

// Calibration (a plain search of the reference control), interrupt
// parameter and factory tests.
int fpwisp_calc_init_parameters();
int fpwisp_calc_refdmy(int target);
int fpwisp_calc_interrupt_parameters();
int fpwisp_clear_interrupt_parameters();
int fpwisp_deadpix_factory_test();
int fpwisp_interrupt_factory_test_pre();
int fpwisp_interrupt_factory_test();

// Image processing, as Brine's on 48 x 48 pixels. press_detect and tell_bkg
// refuse a size other than 2352 with -1 without reading (tell_bkg then sets
// *is_background to 0).
int fpwisp_press_detect(const uint8_t* frame, int size, const uint8_t* background, uint8_t level);
void fpwisp_process_image(const uint8_t* frame, const uint8_t* background, uint8_t* out, void* ignored,
                          uint8_t level);
int fpwisp_tell_bkg(const uint8_t* frame, int size, int ignored, int* is_background, int* score);
int fpwisp_bkg_score(const uint8_t* frame);
void fpwisp_equalize(const uint8_t* image, const uint8_t* mask, uint8_t* out);
double fpwisp_orientation_coherence(const uint8_t* smoothed, const uint8_t* mask);
int fpwisp_image_difference(const uint8_t* previous, const uint8_t* current);
// Texture verdict of a processed image: the coverage percentage 10..100 when
// it passes, 102 for too little finger or texture, 103 for texture that is
// not convincing, -1 without memory for the orientation array. `scratch`
// holds FPWISP_TEXTURE_SCRATCH_SIZE bytes.
int fpwisp_texture_check(const uint8_t* image, uint8_t* scratch);

// Navigation over half frames (fpwisp_read_image(buffer, 1176, 2)).
// Prepared half frames are 1176 values in 0..32767, row r and column c
// (column 0 the dummy column) at r * 49 + c.
// The half frame against the background's rows 0, 2, ..., 46, through the
// reciprocal table, with the stripes of the row means removed.
void fpwisp_nav_prepare(const uint8_t* half, const uint8_t* background_half, int16_t* out);
// Binarises (values above 200) and fills the 1176-byte coverage map; the
// covered share in percent.
int fpwisp_nav_area(const int16_t* prepared, uint8_t* map);
// Centre of the values above 200 in rows 2..21 and columns 2..46; 0, 0 when
// there are none.
void fpwisp_nav_centroid(const int16_t* prepared, int* row, int* col);
// Sideways motion from the previous to the current half frame, by templates
// around the current centroid (row, col): the negated column displacement,
// 100 when most templates did not move sideways, 0 when there is nothing to
// match or the motion is ambiguous. The previous centroid is not used.
int fpwisp_nav_match(const int16_t* previous, const int16_t* current, int previous_row, int previous_col, int row,
                     int col);

// Properties file and accessors.
int fpwisp_load_properties();
int fpwisp_save_properties();
int fpwisp_get_refctrl(int* out);
int fpwisp_get_cover_value(int* out);
int fpwisp_get_refdmy(int* out);
int fpwisp_get_interrupt_parameters(int* n, int* m);
void fpwisp_get_bkg_value(int* out);
void fpwisp_get_bkg_saved(int* out);
void fpwisp_get_cali_saved(int* out);
uint8_t* fpwisp_get_bkg_image();
void fpwisp_set_refctrl(int value);
void fpwisp_set_cover_value(int value);
void fpwisp_set_refdmy(int value);
void fpwisp_set_interrupt_parameters(int n, int m);
void fpwisp_set_bkg_value(int value);
void fpwisp_set_bkg_saved(int value);
void fpwisp_set_cali_saved(int value);
void fpwisp_set_bkg_image(const uint8_t* frame);

// ---------------------------------------------------------------------------
// Sorrel: two chip types (FP_PRODUCT_ID_SORREL, the Sorrel type, and
// FP_PRODUCT_ID_TANSY) with a 112 x 96 pixel array and one dummy column. The
// functions that take a type accept only these two ids; any other is logged
// ("Wrong sensor type is %d") and answers -1 unless said otherwise.
constexpr int FPSORREL_ROWS = 112;
constexpr int FPSORREL_STRIDE = 97;
constexpr int FPSORREL_FRAME_SIZE = FPSORREL_ROWS * FPSORREL_STRIDE;  // 10864, a raw frame
constexpr int FPSORREL_IMAGE_SIZE = 112 * 96;                         // a processed image, 96 wide
constexpr int FPSORREL_HALF_ROWS = 56;
constexpr int FPSORREL_HALF_FRAME_SIZE = FPSORREL_HALF_ROWS * FPSORREL_STRIDE;  // 5432
constexpr int FPSORREL_PROPERTIES_SIZE = 10900;
constexpr int FPSORREL_TEXTURE_SCRATCH_SIZE = 4 * FPSORREL_IMAGE_SIZE;
// The wrong-type answer of the partial read.
constexpr int FPSORREL_ERR_TYPE_PARTIAL = -3097;

// The calibration record, stored byte for byte as "sensor.properties"
// (32-bit little-endian ints, no padding).
struct fpsorrel_properties {
  int32_t refctrl;            // register 28 in capture mode
  int32_t reserved;           // kept with the record, not used
  int32_t cover_value;        // register 24 in capture mode
  int32_t refdmy;             // register 32 in capture mode
  int32_t interrupt_param_m;  // register 68 in detect mode
  int32_t interrupt_param_n;  // paraN, register 64 in detect mode
  int32_t bkg_saved;
  int32_t cali_saved;
  int32_t bkg_value;          // 0x7FFFFFFF when there is none
  uint8_t bkg_image[FPSORREL_FRAME_SIZE];
};
static_assert(sizeof(fpsorrel_properties) == FPSORREL_PROPERTIES_SIZE, "Sorrel properties record");

// Control and modes. The Sorrel type's capture level is register 40 (with
// 44 = 72), the tansy type's register 36. The detect modes make a single
// capture-mode attempt and, for a wrong type, log and answer 0.
int fpsorrel_create(int type, int cover_type);
int fpsorrel_destroy();
int fpsorrel_reset_mode();
int fpsorrel_capture_mode(int type);
int fpsorrel_idle_mode();
int fpsorrel_detect_mode(int type);
int fpsorrel_detect_mode_alt(int type);
// Detect mode with explicit values (96 = value96, 64 = n, 68 = m, 44 = 8 on
// the Sorrel type when flag is set, 16 = value16); 0, -1, or the code of a
// failed capture mode.
int fpsorrel_detect_parameters(int type, int flag, int n, int m, int value96, int value16);

// Frames: 112 rows for steps up to 2 (step 2: two successive half frames of
// rows 0, 2, ..., 110), else 112 / step rows. 0, or -1 with no SPI traffic
// when size is below the rows delivered or the transfer would not fit the
// shared buffers.
int fpsorrel_read_image(int type, uint8_t* out, int size, int step);
// Partial read: the grey search value on register 32 (the Sorrel type: four
// times the value); 0, -1 for a value above 255, FPSORREL_ERR_TYPE_PARTIAL for
// a wrong type.
int fpsorrel_get_grey_avg(int type, int value, int* grey, int* temperature);
// As fpwisp_column_changed over the 112 dummy bytes.
int fpsorrel_column_changed(const uint8_t* frame, const uint8_t* background);

// Calibration (the Sorrel choice of the reference control and the types'
// dummy searches), interrupt parameter and factory tests.
int fpsorrel_calc_init_parameters(int type);
int fpsorrel_calc_refdmy(int type, int target);
int fpsorrel_calc_interrupt_parameters(int type);
int fpsorrel_clear_interrupt_parameters();
int fpsorrel_deadpix_factory_test(int type);
int fpsorrel_interrupt_factory_test_pre();
// The interrupt output itself: 0 when the interrupt flag is up after a
// detect mode with paraN 0, else -3094.
int fpsorrel_interrupt_factory_test(int type);

// Image processing on 112 x 96 pixels. press_detect and tell_bkg refuse a
// size other than 10864 with -1 without reading. The press bar is the dummy
// drift plus level - 223 on the Sorrel type, plus 32 on the tansy type.
int fpsorrel_press_detect(int type, const uint8_t* frame, int size, const uint8_t* background, uint8_t level);
void fpsorrel_process_image(const uint8_t* frame, const uint8_t* background, uint8_t* out, void* ignored,
                            uint8_t level);
// The background test compares the pixels only, not the dummy column.
int fpsorrel_tell_bkg(const uint8_t* frame, int size, int ignored, int* is_background, int* score);
int fpsorrel_bkg_score(const uint8_t* frame);
void fpsorrel_equalize(const uint8_t* image, const uint8_t* mask, uint8_t* out);
double fpsorrel_orientation_coherence(const uint8_t* smoothed, const uint8_t* mask);
int fpsorrel_image_difference(const uint8_t* previous, const uint8_t* current);
// As fpwisp_texture_check; `scratch` holds FPSORREL_TEXTURE_SCRATCH_SIZE bytes.
int fpsorrel_texture_check(const uint8_t* image, uint8_t* scratch);

// Navigation over half frames of 56 rows (a frame read with step 2 holds two)
// on 14 x 12 blocks, as Brine's. The tracker sets large when both frames
// have more than 100 covered blocks and writes dx, dy only when both have
// more than 16. The preparation takes the tracking level, the offset being
// 2 x (level - 128).
int fpsorrel_nav_calibrate(const uint8_t* background, const uint8_t* frame, int* level, int* cx, int* cy,
                           int* offset);
int fpsorrel_nav_track(const uint8_t* previous, const uint8_t* current, const uint8_t* background, int offset,
                       int* cx, int* cy, int* dx, int* dy, int* large);
void fpsorrel_nav_prepare(const uint8_t* previous, const uint8_t* current, const uint8_t* background, int* a, int* b,
                          int level);
void fpsorrel_nav_correlate(int* a_re, int* a_im, int* b_re, int* b_im);
void fpsorrel_fft2d(int* re, int* im, const int* bit_reversal);
void fpsorrel_ifft2d(int* re, int* im, const int* bit_reversal);
void fpsorrel_fft64(int* re, int* im, int shift);
int fpsorrel_nav_direction(int row_motion, int row_shift, int col_motion, int col_shift, int frames);

// Properties file and accessors.
int fpsorrel_load_properties();
int fpsorrel_save_properties();
int fpsorrel_get_refctrl(int* out);
int fpsorrel_get_cover_value(int* out);
int fpsorrel_get_refdmy(int* out);
int fpsorrel_get_interrupt_parameters(int* n, int* m);
void fpsorrel_get_bkg_value(int* out);
void fpsorrel_get_bkg_saved(int* out);
void fpsorrel_get_cali_saved(int* out);
uint8_t* fpsorrel_get_bkg_image();
void fpsorrel_set_refctrl(int value);
void fpsorrel_set_cover_value(int value);
void fpsorrel_set_refdmy(int value);
void fpsorrel_set_interrupt_parameters(int n, int m);
void fpsorrel_set_bkg_value(int value);
void fpsorrel_set_bkg_saved(int value);
void fpsorrel_set_cali_saved(int value);
void fpsorrel_set_bkg_image(const uint8_t* frame);

// ---------------------------------------------------------------------------
// Quill: an 88 x 88 array of 12-bit samples with a dummy row (row 0) in
// front, each sample held in an int. A raw frame is 89 rows of 88 samples.
constexpr int FPQUILL_COLS = 88;
constexpr int FPQUILL_ROWS = 89;                                    // dummy row and 88 image rows
constexpr int FPQUILL_FRAME_SAMPLES = FPQUILL_ROWS * FPQUILL_COLS;  // 7832
constexpr int FPQUILL_FRAME_BYTES = FPQUILL_FRAME_SAMPLES * 4;      // 31328
constexpr int FPQUILL_IMAGE_SIZE = 88 * 88;                         // a processed image, 7744 bytes
constexpr int FPQUILL_NAV_START_SAMPLES = 45 * FPQUILL_COLS;        // row 0 and every second row
constexpr int FPQUILL_NAV_HALF_SAMPLES = 44 * FPQUILL_COLS;         // one half of a navigation step
constexpr int FPQUILL_PROPERTIES_SIZE = 35560;
constexpr int FPQUILL_RESERVED_SIZE = 4124;

constexpr int FP_ERR_DRIVE_SELECT = -3089;  // drive-select or drive-reference calibration failed
constexpr int FP_ERR_CALI_DATA = -3090;     // per-column calibration failed

// The calibration record, stored byte for byte as "sensor.properties"
// (little-endian; its fields fall on their natural alignment).
struct fpquill_properties {
  uint8_t ref_drv_sel;         // register 20 in capture mode
  uint8_t detect_ref_drv_sel;  // register 20 in finger-detect mode
  uint8_t dref_drv;            // register 24 in capture mode
  uint8_t alignment;
  int32_t interrupt_param_m;   // second detect threshold (low 12 bits)
  int32_t interrupt_param_n;   // paraN, the first detect threshold (low 12 bits)
  int32_t bkg_saved;
  int32_t cali_saved;
  uint8_t cali_data[FPQUILL_COLS];  // the per-column block of command 0x78
  int32_t bkg_image[FPQUILL_FRAME_SAMPLES];
  uint8_t reserved[FPQUILL_RESERVED_SIZE];  // kept as loaded
};
static_assert(sizeof(fpquill_properties) == FPQUILL_PROPERTIES_SIZE, "Quill properties record");
static_assert(offsetof(fpquill_properties, interrupt_param_m) == 4, "Quill properties record");
static_assert(offsetof(fpquill_properties, cali_data) == 20, "Quill properties record");
static_assert(offsetof(fpquill_properties, bkg_image) == 108, "Quill properties record");
static_assert(offsetof(fpquill_properties, reserved) == 31436, "Quill properties record");

// Control and modes.
int fpquill_create();
int fpquill_destroy();
int fpquill_reset_mode();
int fpquill_capture_mode();
int fpquill_idle_mode();
// Finger detect with the stored thresholds (three attempts), or without
// thresholds (one attempt); 0 in every case.
int fpquill_detect_mode();
int fpquill_detect_mode_alt();
// Writes the finger-detect registers (the sensor must be in capture mode);
// 0.
int fpquill_detect_mode_parameters(uint8_t control, uint8_t drive_select, int threshold_n, int threshold_m,
                                   uint8_t reg96);

// The capture level (register 40): the sample ceiling is range_code x 16 +
// 15.
int fpquill_get_range_code();

// Frames. Reads samples / 88 rows into frame; 0, or -1 with no SPI traffic
// when the transfer would not fit the shared buffers.
int fpquill_read_image(int* frame, int samples, int reg56, int reg80, int reg48);
// One raw line of 88 samples; 0.
int fpquill_read_raw_line(int* line);
// Capture mode and a fresh frame; row 0 of the stored background and of the
// fresh frame, each sample narrowed to 16 bits; 0.
int fpquill_read_columns(short* bkg_row, short* frame_row);

// Calibration, interrupt parameters and factory tests.
int fpquill_calc_cali_data();
int fpquill_calc_refdrvsel(uint8_t* drv_sel, int* mean, int* frame);
int fpquill_calc_detect_refdrvsel(int* frame, uint8_t* detect_drv_sel);
int fpquill_calc_drefdrv(int target);
int fpquill_calc_init_parameters();
int fpquill_calc_interrupt_parameters();
int fpquill_clear_interrupt_parameters();
int fpquill_deadpix_factory_test();
int fpquill_interrupt_factory_test_pre();
int fpquill_interrupt_factory_test();
// The storage test pattern read into frame and checked: 0, -1 on a
// mismatch or a read that does not fit, or capture mode's code.
int check_storage_test_data(int* frame, int samples);

// Properties file and accessors.
int fpquill_load_properties();
int fpquill_save_properties();
void fpquill_set_ref_drv_sel(uint8_t value);
void fpquill_get_ref_drv_sel(uint8_t* out);
void fpquill_set_detect_ref_drv_sel(uint8_t value);
void fpquill_get_detect_ref_drv_sel(uint8_t* out);
void fpquill_set_dref_drv(uint8_t value);
void fpquill_get_dref_drv(uint8_t* out);
void fpquill_set_interrupt_parameters(int n, int m);
int fpquill_get_interrupt_parameters(int* n, int* m);
void fpquill_set_bkg_saved(int value);
void fpquill_get_bkg_saved(int* out);
void fpquill_set_cali_saved(int value);
void fpquill_get_cali_saved(int* out);
void fpquill_set_cali_data(const uint8_t* data);
uint8_t* fpquill_get_cali_data();
void fpquill_set_bkg_image(const int* frame);
int* fpquill_get_bkg_image();
void fpquill_set_reg32_base(uint8_t value);
void fpquill_get_reg32_base(uint8_t* out);

// ---------------------------------------------------------------------------
// Quill image processing, texture check and navigation: plain functions over
// the caller's buffers. Frames are raw frames (row 0 the dummy row).
constexpr int FPQUILL_WORK_SIZE = FPQUILL_IMAGE_SIZE;               // int16 values of the work image
constexpr int FPQUILL_TEXTURE_WORK_SIZE = 3 * FPQUILL_IMAGE_SIZE;  // planes of the texture check

// Samples of rows 4..83, columns 4..83 that exceed the background by more
// than the dummy row's mean drift + 32 (0..6400). `range_code` is not used.
int fpquill_press_detect(const int* frame, const int* bkg, uint8_t range_code);
// Sum over rows 5..84 of the row means of 2^24 / (K - sample) over columns
// 4..83, K = (range_code + 1) x 16; lower is flatter. A sample at or above
// K counts as K - 1.
int fpquill_bkg_score(const int* frame, int range_code);
// The 88 x 88 image of the feature algorithm (image) through the work image
// (work, 88 x 88 values); all zero when no inner block lies, with its whole
// neighbourhood, under the finger.
void fpquill_process_image(const int* frame, const int* bkg, uint8_t* image, short* work, uint8_t range_code);
// About 16384 x r^2 of two dummy rows; -16384 when a variance term is too
// small to divide by.
int fpquill_column_correlation(const unsigned short* a, const unsigned short* b);
// Texture verdict of an 88 x 88 processed image, as fpbrine_texture_check;
// scratch holds FPQUILL_TEXTURE_WORK_SIZE bytes.
int fpquill_texture_check(const uint8_t* image, uint8_t* scratch);
double fpquill_orientation_coherence(const uint8_t* smoothed, const uint8_t* mask);
void fpquill_equalize(const uint8_t* image, const uint8_t* mask, uint8_t* out);
// Mean absolute difference over rows and columns 4..83.
int fpquill_image_difference(const uint8_t* previous, const uint8_t* current);

// Navigation over half frames (every second sensor row). Start test on a
// 45-row frame (row 0, then rows 2, 4, ..., 88): 1 when more than 8 blocks
// are finger, with the centroid (1/256 block units) and the press bar; else
// 0 with *blocks = 0.
int fpquill_nav_calibrate(const int* bkg, const int* half, int* cx, int* cy, int* blocks, int* threshold);
// Tracker over the two 44-row halves of a step frame: 1 while both show
// more than 8 finger blocks (frames += 2, the centroid moves to the second
// half's, dx and dy its change when both show more than 33, full = 1 when
// both show more than 72); else 0 (frames += 1 when only the first does).
int fpquill_nav_track(const int* first, const int* second, const int* bkg, int threshold, int* cx, int* cy, int* dx,
                      int* dy, int* full, int* frames);
// Two 32 x 32 windows (every second sample; background rows 2 x 88 apart)
// of the reciprocal difference, each less its own mean, with a row stride
// of 64 ints.
void fpquill_nav_prepare(const int* first, const int* second, const int* bkg, int* out_first, int* out_second,
                         int range_code);
// Phase correlation; the surface is left in re1. A displacement s peaks at
// -s (mod 64).
void fpquill_nav_correlate(int* re1, int* im1, int* re2, int* im2);
void fpquill_fft2d(int* re, int* im, const int* bit_reversal);
void fpquill_ifft2d(int* re, int* im, const int* bit_reversal);
void fpquill_fft64(int* re, int* im, int shift);
// Direction of a finished gesture: 1, 2, 4, 8, or 0 for none.
int fpquill_nav_direction(int row_motion, int row_shift, int col_motion, int col_shift, int frames);
