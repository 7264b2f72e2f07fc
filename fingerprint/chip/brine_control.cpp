// Brine chip library: creation, the mode state machine, frame reads, the
// partial read of grey and temperature, and the properties file.
#include <string.h>

#include "brine_state.h"
#include "chip_internal.h"
#include "fp_chip.h"
#include "tee/reset.h"

namespace fpbrine {

ChipState g_state{};
uint32_t g_interrupt_sleep_ms = 1;
int g_previous_param_n = -1;

namespace {

constexpr char kPropertiesFile[] = "sensor.properties";
constexpr int kCoverType = 2;
constexpr int kCoverValue = 15;
constexpr int kSpiSpeed = 4;
constexpr int kDetectAttempts = 3;
constexpr int kPartialRows = 3;
constexpr uint32_t kPartialLength = 6144;

void reset_brine() {
  memset(&g_state, 0, sizeof(g_state));
  g_interrupt_sleep_ms = 1;
  g_previous_param_n = -1;
}

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_brine);

fpbrine_properties& props() { return g_state.properties; }

// One 0x78 transfer of `length` bytes through the shared buffers; the
// received block stays in outbuf and is copied to imgbuf. False when the
// buffers are missing or too small.
bool frame_transfer(uint32_t length) {
  uint8_t* in = sensor_get_inbuf();
  uint8_t* out = sensor_get_outbuf();
  uint8_t* img = sensor_get_imgbuf();
  if (!in || !out || !img || length > SENSOR_BUFFER_SIZE) return false;
  memset(in, 0xFF, length);
  memset(out, 0xFF, length);
  in[0] = kFrameCommand;
  tee_spi_transfer(in, length, out);
  memcpy(img, out, length);
  return true;
}

const uint8_t* received_row(int i) { return sensor_get_outbuf() + kFirstRow + kLine * i; }

int detect_mode(uint8_t control, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (g_state.mode_state != kCapture && fpbrine_capture_mode() != 0) continue;
    write_detect_registers(160, static_cast<uint8_t>(props().interrupt_param_n),
                           static_cast<uint8_t>(props().interrupt_param_m), control);
    g_state.mode_state = kDetect;
    return 0;
  }
  return 0;
}

}  // namespace

void write_detect_registers(uint8_t detect_control, uint8_t param_n, uint8_t param_m, uint8_t control) {
  sensor_set_register(kRegRows, 32);
  sensor_set_register(kRegReadRows, 32);
  sensor_set_register(kRegColumns, 32);
  sensor_set_register(kRegReadMode, 9);
  sensor_set_register(kRegClock, static_cast<uint8_t>((static_cast<unsigned>(fpchip::config_ck_period()) * 16u) & 0xF0u));
  sensor_set_register(kRegDetectControl, detect_control);
  sensor_set_register(kRegParamN, param_n);
  sensor_set_register(kRegParamM, param_m);
  sensor_set_register(kRegControl, control);
  sensor_set_mode(1);
}

}  // namespace fpbrine

using namespace fpbrine;

int fpbrine_create(int cover_type) {
  g_interrupt_sleep_ms = fpchip::interrupt_sleep_for(fpchip::config_ck_period());
  tee_spi_set_speed(kSpiSpeed);
  if (cover_type != kCoverType) {
    CHIP_LOG("fpbrine_create", "cover error\n\n");
    return FP_ERR_COVER;
  }
  props().cover_value = kCoverValue;
  g_state.mode_state = kIdle;
  return 0;
}

int fpbrine_destroy() {
  g_state.mode_state = kIdle;
  return 0;
}

int fpbrine_reset_mode() {
  int rc = sensor_set_mode(3);
  if (rc == 0) g_state.mode_state = kReset;
  return rc;
}

int fpbrine_capture_mode() {
  if (g_state.mode_state == kCapture) {
    uint8_t status = 0;
    sensor_get_register(kRegStatus, &status);
    if (status == kStillCapturing) return 0;
    g_state.mode_state = kIdle;
  }
  if (g_state.mode_state == kIdle || g_state.mode_state == kReset) {
    int rc = fpbrine_reset_mode();
    if (rc != 0) return rc;
  } else if (g_state.mode_state == kDetect) {
    if (sensor_set_mode(2) != 0) {
      int rc = sensor_set_mode(3);
      if (rc != 0) return rc;
    }
  }
  sensor_set_register(kRegControl, 240);
  sensor_set_register(kRegRows, 1);
  sensor_set_register(kRegColumns, 65);
  sensor_set_register(kRegCover, static_cast<uint8_t>(props().cover_value));
  sensor_set_register(kRegRefdmy, static_cast<uint8_t>(props().refdmy));
  sensor_set_register(kRegRefctrl, static_cast<uint8_t>(props().refctrl));
  sensor_set_register(kRegLevel, fpchip::capture_level());
  g_state.mode_state = kCapture;
  return 0;
}

int fpbrine_idle_mode() {
  if (g_state.mode_state != kIdle) {
    sensor_set_mode(0);
    g_state.mode_state = kIdle;
  }
  return 0;
}

int fpbrine_detect_mode() { return detect_mode(240, kDetectAttempts); }

int fpbrine_detect_mode_alt() { return detect_mode(248, 1); }

int fpbrine_read_image(uint8_t* out, int size, int n) {
  if (!out || size < 0) return -1;
  int rows = size / FPBRINE_STRIDE;
  uint64_t length = fpchip::frame_transfer_length(rows, kLine);
  // The transfer goes through the shared buffers and must fit them.
  if (length > SENSOR_BUFFER_SIZE || !sensor_get_inbuf()) {
    CHIP_LOG("fpbrine_read_image", "buffer is not enough.\n");
    return -1;
  }
  sensor_set_register(kRegReadRows, 1);
  sensor_set_register(kRegReadMode, static_cast<uint8_t>(static_cast<unsigned>(n) * 8u + 1u));
  frame_transfer(static_cast<uint32_t>(length));
  for (int i = 0; i < rows; ++i) memcpy(out + FPBRINE_STRIDE * i, received_row(i), FPBRINE_STRIDE);
  if (rows * FPBRINE_STRIDE != size) {
    CHIP_LOG("fpbrine_read_image", "in and out buf size is different. in=%d out=%d\n\n", size,
             rows * FPBRINE_STRIDE);
  }
  return 0;
}

int fpbrine_get_grey_avg(int value, int* grey, int* temperature) {
  if (value < 0 || value > 255) {
    CHIP_LOG("get_grey_avg", "parameter is wrong.\n\n");
    return -1;
  }
  if (!sensor_get_inbuf()) return -1;
  sensor_set_register(kRegRefdmy, static_cast<uint8_t>(value));
  sensor_set_register(kRegReadMode, 9);
  sensor_set_register(kRegReadRows, 31);
  sensor_set_register(kRegRows, 31);
  sensor_set_register(kRegColumns, 33);
  frame_transfer(kPartialLength);
  uint8_t rows[kPartialRows][FPBRINE_STRIDE];
  for (int i = 0; i < kPartialRows; ++i) {
    memcpy(rows[i], received_row(i), FPBRINE_STRIDE);
    if (rows[0][i] == 0) CHIP_LOG("fpbrine_read_part_image", "invalid temperature line data\n\n");
  }
  if (grey) *grey = (rows[0][0] + rows[1][0] + rows[2][0]) / 3;
  if (temperature) *temperature = rows[1][0];
  return 0;
}

int fpbrine_read_columns(uint8_t* background_column, uint8_t* frame_column) {
  fpbrine_capture_mode();
  uint8_t frame[FPBRINE_FRAME_SIZE];
  int rc = fpbrine_read_image(frame, FPBRINE_FRAME_SIZE, 1);
  if (rc != 0) return rc;
  for (int i = 0; i < FPBRINE_ROWS; ++i) {
    if (background_column) background_column[i] = props().bkg_image[FPBRINE_STRIDE * i];
    if (frame_column) frame_column[i] = frame[FPBRINE_STRIDE * i];
  }
  return 0;
}

int fpbrine_load_properties() {
  int rc = secure_file_read(kPropertiesFile, reinterpret_cast<uint8_t*>(&props()), sizeof(fpbrine_properties));
  if (props().bkg_saved != 1) {
    props().bkg_value = FPBRINE_NO_BACKGROUND;
    props().interrupt_param_n = 0;
    props().interrupt_param_m = 0;
  }
  if (props().bkg_value < 0) {
    props().bkg_saved = 0;
    props().bkg_value = FPBRINE_NO_BACKGROUND;
    props().interrupt_param_n = 0;
    props().interrupt_param_m = 0;
  }
  return rc;
}

int fpbrine_save_properties() {
  return secure_file_write(kPropertiesFile, reinterpret_cast<const uint8_t*>(&props()), sizeof(fpbrine_properties));
}

int fpbrine_get_refctrl(int* out) {
  if (out) *out = props().refctrl;
  return 0;
}

int fpbrine_get_cover_value(int* out) {
  if (out) *out = props().cover_value;
  return 0;
}

int fpbrine_get_refdmy(int* out) {
  if (out) *out = props().refdmy;
  return 0;
}

int fpbrine_get_interrupt_parameters(int* n, int* m) {
  if (n) *n = props().interrupt_param_n;
  if (m) *m = props().interrupt_param_m;
  return 0;
}

void fpbrine_get_bkg_value(int* out) {
  if (out) *out = props().bkg_value;
}

void fpbrine_get_bkg_saved(int* out) {
  if (out) *out = props().bkg_saved;
}

void fpbrine_get_cali_saved(int* out) {
  if (out) *out = props().cali_saved;
}

uint8_t* fpbrine_get_bkg_image() { return props().bkg_image; }

void fpbrine_set_refctrl(int value) { props().refctrl = value; }
void fpbrine_set_cover_value(int value) { props().cover_value = value; }
void fpbrine_set_refdmy(int value) { props().refdmy = value; }

void fpbrine_set_interrupt_parameters(int n, int m) {
  props().interrupt_param_n = n;
  props().interrupt_param_m = m;
}

void fpbrine_set_bkg_value(int value) { props().bkg_value = value; }
void fpbrine_set_bkg_saved(int value) { props().bkg_saved = value; }
void fpbrine_set_cali_saved(int value) { props().cali_saved = value; }

void fpbrine_set_bkg_image(const uint8_t* frame) {
  if (frame) memcpy(props().bkg_image, frame, FPBRINE_FRAME_SIZE);
}
