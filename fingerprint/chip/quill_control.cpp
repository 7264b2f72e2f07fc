// Quill chip library: creation, the mode state machine, the finger-detect
// registers, 12-bit frame and raw-line reads, and the properties file.
#include <string.h>
#include <tee/reset.h>

#include "fingerprint/chip/chip_internal.h"
#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/quill_state.h"

namespace fpquill {

// mode_state records the mode the sensor was last put in; the mode functions decide from it what
// has to be sent.
ChipState g_state{};
int g_capture_ctrl = kCaptureCtrl;
int g_previous_param_n = -1;
int g_range_code = kRangeCode;
uint8_t g_reg32_base = 0;

namespace {

constexpr char kPropertiesFile[] = "sensor.properties";
constexpr int kSpiSpeed = 6;
constexpr int kDetectAttempts = 3;
constexpr int kFrameRows = 89;       // register 52
constexpr int kFirstRow = 149;       // received byte where row 0 begins
// A row's 88 samples of 12 bits take 132 bytes, which leaves 9 bytes between the end of one row
// and the start of the next.
constexpr int kLine = 141;           // received bytes from one row to the next
constexpr int kRawLineBytes = 140;   // a raw-line block read
constexpr int kRawLineFirst = 8;     // where its samples begin
constexpr uint8_t kDetectControl = 160;
constexpr uint8_t kAltControl = 248;

// Repeats the initial values of the globals above, so a change to one of those must be made here
// too. The register 32 base stays 0 until fpquill_create sets it.
void reset_quill() {
  memset(&g_state, 0, sizeof(g_state));
  g_capture_ctrl = kCaptureCtrl;
  g_previous_param_n = -1;
  g_range_code = kRangeCode;
  g_reg32_base = 0;
}

// Initialising this constant is what registers the reset function, before any function here is
// called for a capture.
[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_quill);

uint8_t low_byte(int v) { return static_cast<uint8_t>(static_cast<unsigned>(v) & 0xFFu); }

// Bytes of a frame transfer of `rows` rows.
int64_t transfer_length(int64_t rows) { return (kLine * rows + 1166) / 1024 * 1024; }

// The sensor kept its capture set-up when register 20 still holds the
// capture drive select.
bool sensor_kept_setup() {
  uint8_t value = 0;
  // A failed read counts as a lost set-up, which costs a fresh set-up but never skips one.
  if (sensor_get_register(kRegDriveSelect, &value) == 0 && value == props().ref_drv_sel) return true;
  CHIP_LOG("fpquill_check_sensor", "sensor reset by other.\n");
  return false;
}

// Finger detect: the capture-mode precondition, then the detect registers;
// `attempts` tries.
void detect_mode(uint8_t control, uint8_t drive_select, int n, int m, int attempts) {
  // Each try may reset and set up the sensor again; the first that succeeds writes the detect
  // registers once. If none does, they are not written.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (!capture_precondition("fpquill_detect_mode_parameters")) continue;
    fpquill_detect_mode_parameters(control, drive_select, n, m, kDetectControl);
    return;
  }
}

}  // namespace

// Three bytes carry two samples: the upper 8 bits of each, then a byte with both low nibbles, the
// first sample's on top. 0x12 0x34 0x56 gives 0x125 and 0x346. With an odd count the last sample
// is not written.
void unpack12(const uint8_t* bytes, int samples, int* out) {
  for (int i = 0; i + 1 < samples; i += 2, bytes += 3) {
    out[i] = bytes[0] * 16 + (bytes[2] >> 4);
    out[i + 1] = bytes[1] * 16 + (bytes[2] & 0x0F);
  }
}

// A recorded capture mode is accepted without asking the sensor, unlike in fpquill_capture_mode,
// which checks the drive select.
bool capture_precondition(const char* tag) {
  if (g_state.mode_state == kCapture) return true;
  if (fpquill_capture_mode() == 0) return true;
  CHIP_LOG(tag, "reset mode failed\n");
  return false;
}

}  // namespace fpquill

using namespace fpquill;

// Starting from idle makes the first fpquill_capture_mode send the whole set-up.
int fpquill_create() {
  tee_spi_set_speed(kSpiSpeed);
  g_reg32_base = kReg32Base;
  g_range_code = kRangeCode;
  g_state.mode_state = kIdle;
  return 0;
}

int fpquill_destroy() {
  g_state.mode_state = kIdle;
  return 0;
}

int fpquill_reset_mode() {
  int rc = sensor_set_mode(3);
  if (rc != 0) {
    CHIP_LOG("fpquill_reset_mode", "reset mode failed.\n");
    return rc;
  }
  g_state.mode_state = kReset;
  return 0;
}

// While capture mode is kept, only a changed capture drive select leads to a new set-up. After
// changing the calibration bytes, the drive reference or the control value, mode_state must leave
// kCapture for the change to reach the sensor, as the calibration does by setting kReset.
int fpquill_capture_mode() {
  const fpquill_properties& p = props();
  if (g_state.mode_state == kCapture) {
    if (sensor_kept_setup()) return 0;
    g_state.mode_state = kIdle;
  }
  if (g_state.mode_state == kIdle || g_state.mode_state == kDetect || g_state.mode_state == kReset) {
    int rc = sensor_set_mode(3);
    // Set before the result is checked, so that after a failure the next call starts over from the
    // reset.
    g_state.mode_state = kReset;
    if (rc != 0) {
      CHIP_LOG("fpquill_capture_mode", "reset mode failed.\n");
      return rc;
    }
    sensor_set_register(kRegControl, low_byte(g_capture_ctrl));
    // This is also the value that sensor_kept_setup looks for later.
    sensor_set_register(kRegDriveSelect, p.ref_drv_sel);
    sensor_write_block(kCaliCommand, p.cali_data, FPQUILL_COLS);
    sensor_set_register(kRegReg32, g_reg32_base);
    sensor_set_register(kRegRange, low_byte(g_range_code));
    sensor_set_register(kRegDriveReference, p.dref_drv);
  }
  g_state.mode_state = kCapture;
  return 0;
}

int fpquill_idle_mode() {
  if (g_state.mode_state != kIdle) {
    sensor_set_mode(0);
    g_state.mode_state = kIdle;
  }
  return 0;
}

int fpquill_detect_mode_parameters(uint8_t control, uint8_t drive_select, int threshold_n, int threshold_m,
                                   uint8_t reg96) {
  // Unsigned values keep the shifts defined for negative input. n = 0x2A5 and m = 0x13C are sent
  // as 0xA5, 0x3C and 0x21. An m above 4095 would spill into the nibble of n.
  const unsigned n = static_cast<unsigned>(threshold_n);
  const unsigned m = static_cast<unsigned>(threshold_m);
  sensor_set_register(kRegControl, control);
  sensor_set_register(kRegDriveSelect, drive_select);
  sensor_set_register(kRegReadRows, 0);
  sensor_set_register(kRegReadLine, 0);
  sensor_set_register(kRegColumns, 44);
  sensor_set_register(kRegReadMode, 44);
  // The low nibble of the base is kept and the high one becomes 1: 0x2C would be sent as 0x1C.
  sensor_set_register(kRegReg32, static_cast<uint8_t>((g_reg32_base & 0x0F) | 0x10));
  sensor_set_register(kRegDetectControl, reg96);
  sensor_set_register(kRegParamNLow, static_cast<uint8_t>(n & 0xFFu));
  sensor_set_register(kRegParamMLow, static_cast<uint8_t>(m & 0xFFu));
  // Bits 11..8 of n in the high nibble, of m in the low nibble.
  sensor_set_register(kRegParamHigh, static_cast<uint8_t>((((n >> 8) << 4) | (m >> 8)) & 0xFFu));
  // Only the low four bits of the period survive, in the high nibble: 5 gives 0x50 and 18 gives
  // 0x20.
  sensor_set_register(kRegClock, static_cast<uint8_t>((static_cast<unsigned>(fpchip::config_ck_period()) << 4) & 0xF0u));
  sensor_set_register(kRegDetectLevel, fpchip::config_detect_level());
  // Written last, once the thresholds and the other detect registers are in place.
  sensor_set_register(kRegDetectStart, 255);
  // From this mode the next fpquill_capture_mode resets the sensor and sends the full set-up.
  g_state.mode_state = kDetect;
  return 0;
}

int fpquill_detect_mode() {
  const fpquill_properties& p = props();
  detect_mode(low_byte(g_capture_ctrl), p.detect_ref_drv_sel, p.interrupt_param_n, p.interrupt_param_m,
              kDetectAttempts);
  return 0;
}

// Differs from fpquill_detect_mode in using the capture drive select, zero thresholds and a single
// try.
int fpquill_detect_mode_alt() {
  detect_mode(kAltControl, props().ref_drv_sel, 0, 0, 1);
  return 0;
}

int fpquill_get_range_code() { return g_range_code; }

// Does not select a mode, so the caller must have set the sensor up first. Samples beyond the last
// whole row are not filled in, and on -1 the frame is left untouched.
int fpquill_read_image(int* frame, int samples, int reg56, int reg80, int reg48) {
  if (!frame || samples < 0) return -1;
  const int rows = samples / FPQUILL_COLS;
  // The length is 141 x rows + 143 rounded up to a multiple of 1024, enough for the 141 x rows +
  // 140 bytes that unpacking reaches. For 89 rows that is 12692, rounded to 13312.
  const int64_t length = transfer_length(rows);
  uint8_t* in = sensor_get_inbuf();
  uint8_t* out = sensor_get_outbuf();
  uint8_t* img = sensor_get_imgbuf();
  // The transfer goes through the shared buffers and must fit them.
  if (length > static_cast<int64_t>(SENSOR_BUFFER_SIZE) || !in || !out || !img) {
    CHIP_LOG("fpquill_read_image", "buffer is not enough.\n");
    return -1;
  }
  const size_t n = static_cast<size_t>(length);
  memset(img, 0, n);
  sensor_set_register(kRegReadRows, low_byte(reg48));
  sensor_set_register(kRegReadMode, low_byte(reg56));
  sensor_set_register(kRegColumns, kFrameRows);
  sensor_set_register(kRegReadLine, low_byte(reg80));
  memset(in, 0xFF, n);
  memset(out, 0xFF, n);
  // The command is the first byte sent; the 0xFF bytes after it only keep the transfer going while
  // the frame comes in.
  in[0] = kFrameCommand;
  tee_spi_transfer(in, static_cast<uint32_t>(n), out);
  memcpy(img, out, n);
  // Row 0 starts at byte 149, row 1 at 290.
  for (int r = 0; r < rows; ++r) unpack12(img + kFirstRow + kLine * r, FPQUILL_COLS, frame + FPQUILL_COLS * r);
  return 0;
}

int fpquill_read_raw_line(int* line) {
  uint8_t block[kRawLineBytes];
  memset(block, 0, sizeof(block));
  sensor_read_block(block, kRawLineBytes);
  // The 8 leading bytes and 132 sample bytes make up the 140 of the block. A null line still
  // performs the read.
  if (line) unpack12(block + kRawLineFirst, FPQUILL_COLS, line);
  return 0;
}

// The frame is static to stay off the stack, so calls must not overlap. It is cleared first, so a
// refused read yields zeros. Both outputs are row 0, whose 12-bit samples fit a short.
int fpquill_read_columns(short* bkg_row, short* frame_row) {
  static int frame[FPQUILL_FRAME_SAMPLES];
  memset(frame, 0, sizeof(frame));
  fpquill_capture_mode();
  fpquill_read_image(frame, FPQUILL_FRAME_SAMPLES, 1, 0, 0);
  for (int i = 0; i < FPQUILL_COLS; ++i) {
    if (bkg_row) bkg_row[i] = static_cast<short>(props().bkg_image[i]);
    if (frame_row) frame_row[i] = static_cast<short>(frame[i]);
  }
  return 0;
}

int fpquill_load_properties() {
  int rc = secure_file_read(kPropertiesFile, reinterpret_cast<uint8_t*>(&props()), sizeof(fpquill_properties));
  // Thresholds count only together with a saved background; otherwise the next threshold
  // calculation starts from 0. This runs whatever the read returned.
  if (props().bkg_saved != 1) {
    props().interrupt_param_n = 0;
    props().interrupt_param_m = 0;
  }
  return rc;
}

// The structure is written byte for byte, so changing its layout changes the file format.
int fpquill_save_properties() {
  return secure_file_write(kPropertiesFile, reinterpret_cast<const uint8_t*>(&props()), sizeof(fpquill_properties));
}

// A new value reaches the sensor at the next fpquill_capture_mode, because the register no longer
// matches it.
void fpquill_set_ref_drv_sel(uint8_t value) { props().ref_drv_sel = value; }
void fpquill_get_ref_drv_sel(uint8_t* out) {
  if (out) *out = props().ref_drv_sel;
}
void fpquill_set_detect_ref_drv_sel(uint8_t value) { props().detect_ref_drv_sel = value; }
void fpquill_get_detect_ref_drv_sel(uint8_t* out) {
  if (out) *out = props().detect_ref_drv_sel;
}
void fpquill_set_dref_drv(uint8_t value) { props().dref_drv = value; }
void fpquill_get_dref_drv(uint8_t* out) {
  if (out) *out = props().dref_drv;
}

// Stores the pair only; fpquill_detect_mode sends it to the sensor.
void fpquill_set_interrupt_parameters(int n, int m) {
  props().interrupt_param_n = n;
  props().interrupt_param_m = m;
}

int fpquill_get_interrupt_parameters(int* n, int* m) {
  if (n) *n = props().interrupt_param_n;
  if (m) *m = props().interrupt_param_m;
  return 0;
}

void fpquill_set_bkg_saved(int value) { props().bkg_saved = value; }
void fpquill_get_bkg_saved(int* out) {
  if (out) *out = props().bkg_saved;
}
void fpquill_set_cali_saved(int value) { props().cali_saved = value; }
void fpquill_get_cali_saved(int* out) {
  if (out) *out = props().cali_saved;
}

void fpquill_set_cali_data(const uint8_t* data) {
  if (data) memcpy(props().cali_data, data, FPQUILL_COLS);
}
// Points at the live properties, so writing through it changes what the next set-up sends.
uint8_t* fpquill_get_cali_data() { return props().cali_data; }

// Copies a full frame, so the source must hold FPQUILL_FRAME_BYTES bytes.
void fpquill_set_bkg_image(const int* frame) {
  if (frame) memcpy(props().bkg_image, frame, FPQUILL_FRAME_BYTES);
}
int* fpquill_get_bkg_image() { return props().bkg_image; }

// Kept outside the properties, so saving does not preserve it and fpquill_create replaces it.
void fpquill_set_reg32_base(uint8_t value) { g_reg32_base = value; }
void fpquill_get_reg32_base(uint8_t* out) {
  if (out) *out = g_reg32_base;
}
