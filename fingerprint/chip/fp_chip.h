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
