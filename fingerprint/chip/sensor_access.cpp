// Register access, modes, identification, the shared buffers and the frame
// statistics common to every sensor model.
#include <string.h>
#include <tee/heap.h>
#include <tee/reset.h>

#include "fingerprint/chip/chip_internal.h"
#include "fingerprint/chip/fp_chip.h"

namespace {

// Exchanges bytes with the sensor over SPI and computes statistics on 8-bit frames. Register,
// command and mode calls work on small stack arrays, while sensor_read_block and
// sensor_write_block go through shared heap buffers and do nothing until init_sensor_buffer has
// succeeded. The getters hand out those same buffers, so a block transfer overwrites what a caller
// left in inbuf or outbuf. Mode changes that need confirmation resend their command and poll a
// bounded number of times. The frame statistics at the end keep no state.
constexpr uint8_t kStatusRegister = 0;
constexpr uint8_t kProductIdRegister = 4;
constexpr uint8_t kVariantRegister = 0x90;
constexpr uint8_t kVariantValue = 0x44;
constexpr uint8_t kBlockReadCommand = 0x70;
constexpr uint8_t kRawDataCommand = 0x04;
constexpr uint8_t kModeCommands[4] = {0x80, 0x84, 0x88, 0x8C};
constexpr uint8_t kSidCommands[4] = {0x90, 0x94, 0x98, 0x9C};
constexpr uint8_t kProbeA[4] = {0xB8, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kProbeB[4] = {0xE0, 0x01, 0xFF, 0xFF};
constexpr int kModeCycles = 10;
constexpr int kPollsPerCycle = 3;
// Bounds the wait in sensor_set_mode: 10 cycles x 3 polls x 20 ms is 600 ms of sleep before it
// gives up.
constexpr uint32_t kPollSleepMs = 20;

struct SensorBuffers {
  // Set only once all five allocations have succeeded, so nonzero means that no pointer below is
  // null.
  int initialised;
  uint8_t* inbuf;
  uint8_t* outbuf;
  uint8_t* imgbuf;
  uint8_t* readimagebuf;
  uint8_t* tmpimagebuf;
};

SensorBuffers g_buffers{};
int g_raw_register[4];

// Nulling each slot is what lets the block transfers notice that the buffers are gone, and keeps a
// second call from releasing the same pointer again.
void free_buffers() {
  for (uint8_t** p : {&g_buffers.inbuf, &g_buffers.outbuf, &g_buffers.imgbuf, &g_buffers.readimagebuf,
                      &g_buffers.tmpimagebuf}) {
    teeos::heap_free(*p);
    *p = nullptr;
  }
  g_buffers.initialised = 0;
}

void reset_access() {
  free_buffers();
  memset(g_raw_register, 0, sizeof(g_raw_register));
}

// The registration runs as a side effect of initialising this constant; its value is not read.
[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_access);

// One four-byte exchange; rx is prefilled with 0xFF.
void exchange4(const uint8_t tx[4], uint8_t rx[4]) {
  memset(rx, 0xFF, 4);
  tee_spi_transfer(tx, 4, rx);
}

void send_command(uint8_t command) {
  uint8_t tx[4] = {command, 0xFF, 0xFF, 0xFF};
  uint8_t rx[4];
  exchange4(tx, rx);
}

// The mask ignores bit 2, so 0x41 and 0x45 both count as ready. A reply left at the prefilled 0xFF
// gives 0xFB and does not.
bool is_ready(uint8_t status) { return (status & 0xFB) == 0x41; }

}  // namespace

// The reply is dropped and the result is always 0, so it does not tell whether the register took
// the value.
int sensor_set_register(uint8_t reg, uint8_t value) {
  uint8_t tx[4] = {reg, value, 0xFF, 0xFF};
  uint8_t rx[4];
  exchange4(tx, rx);
  return 0;
}

int sensor_send_command(uint8_t command, uint8_t value) {
  uint8_t tx[2] = {command, value};
  uint8_t rx[2] = {0xFF, 0xFF};
  tee_spi_transfer(tx, 2, rx);
  return 0;
}

// The value arrives in the third byte of the first reply, and the fourth byte of the second must
// match it. On a mismatch `out` stays untouched, so callers preset their variable. A read also
// writes the register.
int sensor_get_register(uint8_t reg, uint8_t* out) {
  uint8_t tx[4] = {reg, 0x00, 0xFF, 0xFF};
  uint8_t rx[4];
  exchange4(tx, rx);
  uint8_t value = rx[2];
  // Sending the value just read writes it back; the sensor then echoes what
  // the register holds.
  tx[1] = value;
  exchange4(tx, rx);
  if (rx[3] != value) {
    CHIP_LOG("sensor_get_register", ": ******set register failed******\n");
    return FP_ERR_READBACK;
  }
  if (out) *out = value;
  return 0;
}

// `n` counts the command byte too: out[0] is what came in while the command went out. Arguments
// out of range or absent buffers leave `out` unchanged without a report.
void sensor_read_block(uint8_t* out, int n) {
  if (!out || n <= 0 || static_cast<size_t>(n) > SENSOR_BUFFER_SIZE || !g_buffers.inbuf || !g_buffers.outbuf) return;
  memset(g_buffers.inbuf, 0xFF, n);
  memset(g_buffers.outbuf, 0xFF, n);
  g_buffers.inbuf[0] = kBlockReadCommand;
  tee_spi_transfer(g_buffers.inbuf, static_cast<uint32_t>(n), g_buffers.outbuf);
  memcpy(out, g_buffers.outbuf, n);
}

// Sends the command, the data and one closing 0xFF, so 3 data bytes make a transfer of 5. `data`
// may be null only when `n` is 0. It must not point into inbuf, because the command is stored
// there first and memcpy needs separate ranges.
void sensor_write_block(uint8_t command, const uint8_t* data, int n) {
  if ((!data && n) || n < 0 || static_cast<size_t>(n) + 2 > SENSOR_BUFFER_SIZE || !g_buffers.inbuf ||
      !g_buffers.outbuf) {
    return;
  }
  uint32_t length = static_cast<uint32_t>(n) + 2;
  g_buffers.inbuf[0] = command;
  if (n) memcpy(g_buffers.inbuf + 1, data, n);
  g_buffers.inbuf[n + 1] = 0xFF;
  memset(g_buffers.outbuf, 0xFF, length);
  tee_spi_transfer(g_buffers.inbuf, length, g_buffers.outbuf);
}

// Modes 0 and 1 return right after the command, unconfirmed; modes 2 and 3 wait for a ready
// status.
int sensor_set_mode(int mode) {
  if (mode == 0 || mode == 1) {
    send_command(kModeCommands[mode]);
    return 0;
  }
  if (mode != 2 && mode != 3) return FP_ERR_MODE;
  uint8_t status = 0;
  for (int cycle = 0; cycle < kModeCycles; ++cycle) {
    send_command(kModeCommands[mode]);
    for (int poll = 0; poll < kPollsPerCycle; ++poll) {
      tee_sleep_ms(kPollSleepMs);
      // The result can be ignored: a failed read leaves `status` at its earlier value, which was
      // not ready, and polling goes on.
      sensor_get_register(kStatusRegister, &status);
      if (is_ready(status)) return 0;
    }
  }
  CHIP_LOG("sensor_set_mode", "read product code failed\n\n");
  return FP_ERR_NOT_READY;
}

// The register is read even if mode 3 was not reached; an id of 0 can also mean that the read
// failed.
int sensor_read_product_id() {
  sensor_set_mode(3);
  uint8_t id = 0;
  sensor_get_register(kProductIdRegister, &id);
  return id;
}

int sensor_check_variant() {
  uint8_t value = 0;
  if (sensor_get_register(kVariantRegister, &value) != 0 || value != kVariantValue) return FP_ERR_VARIANT;
  return 0;
}

// Sets the sensor mode and the sid mode together; 4 in either place leaves that side alone. Both
// arguments are checked before anything is sent.
int sensor_sid_set_mode(int mode, int sid_mode) {
  bool has_mode_command = true;
  uint8_t mode_command = 0;
  uint32_t sleep_ms = 0;
  switch (mode) {
    case 0:
    case 1:
      mode_command = kModeCommands[mode];
      break;
    case 2:
      mode_command = kModeCommands[2];
      sleep_ms = 5;
      break;
    case 3:
      mode_command = kModeCommands[3];
      sleep_ms = 10;
      break;
    case 4:
      has_mode_command = false;
      break;
    default:
      return FP_ERR_MODE;
  }
  bool has_sid_command = true;
  uint8_t sid_command = 0;
  switch (sid_mode) {
    case 0:
    case 1:
      sid_command = kSidCommands[sid_mode];
      break;
    case 2:
      sid_command = kSidCommands[2];
      // This replaces the sleep chosen for the mode, so mode 3 has to keep its 10 ms here.
      sleep_ms = mode == 3 ? 10 : 5;
      break;
    case 3:
      sid_command = kSidCommands[3];
      sleep_ms = 10;
      break;
    case 4:
      has_sid_command = false;
      break;
    default:
      return FP_ERR_MODE;
  }

  // While true, an unready status in modes 2 and 3 holds back the sid probe. The first failed
  // probe clears it, after which later attempts probe whatever the status says. It also decides
  // whether the mode failure is logged at the end.
  bool mode_poll_needed = true;
  for (int cycle = 0; cycle < kModeCycles; ++cycle) {
    if (has_mode_command) send_command(mode_command);
    if (has_sid_command) send_command(sid_command);
    if ((mode == 0 || mode == 1) && (sid_mode == 0 || sid_mode == 1)) return 0;
    for (int attempt = 0; attempt < kPollsPerCycle; ++attempt) {
      tee_sleep_ms(sleep_ms);
      if (mode == 2 || mode == 3) {
        uint8_t status = 0;
        sensor_get_register(kStatusRegister, &status);
        if (!is_ready(status) && mode_poll_needed) continue;
      }
      // Stays true for sid modes 0, 1 and 4, which have no probe.
      bool confirmed = true;
      uint8_t rx[4];
      if (sid_mode == 3) {
        exchange4(kProbeA, rx);
        confirmed = rx[3] == 0x77;
      } else if (sid_mode == 2) {
        exchange4(kProbeB, rx);
        confirmed = rx[3] == 0x01;
      }
      if (confirmed) return 0;
      mode_poll_needed = false;
    }
  }
  if (mode_poll_needed) CHIP_LOG("sensor_sid_set_mode", "read sensor product code failed.\n\n");
  CHIP_LOG("sensor_sid_set_mode", "read sid product code failed.\n\n");
  return FP_ERR_NOT_READY;
}

int sensor_sid_check() { return sensor_sid_set_mode(4, 3); }

// Returns all four reply bytes of a single exchange, without the write-back of
// sensor_get_register. The array is shared, so the next call overwrites the result.
const int* sensor_read_raw_register(uint8_t reg) {
  uint8_t tx[4] = {reg, 0xFF, 0xFF, 0xFF};
  uint8_t rx[4];
  exchange4(tx, rx);
  for (int i = 0; i < 4; ++i) g_raw_register[i] = rx[i];
  return g_raw_register;
}

// Uses its own temporary buffers, so it works without init_sensor_buffer and `n` is not tied to
// SENSOR_BUFFER_SIZE. `status` needs room for 8 bytes, which are zeroed on success only.
int sensor_read_raw_data(int n, uint8_t* out, uint8_t* status) {
  if (n < 1 || !out || !status) return -1;
  size_t size = static_cast<size_t>(n);
  uint8_t* tx = static_cast<uint8_t*>(teeos::heap_alloc(size));
  uint8_t* rx = static_cast<uint8_t*>(teeos::heap_alloc(size));
  if (!tx || !rx) {
    teeos::heap_free(tx);
    teeos::heap_free(rx);
    return FP_ERR_NOMEM;
  }
  memset(tx, 0xFF, size);
  tx[0] = kRawDataCommand;
  memset(rx, 0xFF, size);
  tee_spi_transfer(tx, static_cast<uint32_t>(n), rx);
  memcpy(out, rx, size);
  memset(status, 0, 8);
  teeos::heap_free(tx);
  teeos::heap_free(rx);
  return 0;
}

int init_sensor_buffer() {
  // A repeated call keeps the existing buffers, so pointers already handed out stay valid.
  if (g_buffers.initialised) return 0;
  struct {
    uint8_t** slot;
    size_t size;
    const char* failure;
  } const wanted[] = {
      {&g_buffers.inbuf, SENSOR_BUFFER_SIZE, "malloc inbuf fail\n"},
      {&g_buffers.outbuf, SENSOR_BUFFER_SIZE, "malloc outbuf fail\n"},
      {&g_buffers.imgbuf, SENSOR_BUFFER_SIZE, "malloc imgbuf fail\n"},
      {&g_buffers.readimagebuf, SENSOR_READIMAGEBUF_SIZE, "malloc readimagebuf fail\n"},
      {&g_buffers.tmpimagebuf, SENSOR_BUFFER_SIZE, "malloc tmpimagebuf fail\n"},
  };
  bool complete = true;
  // Goes on after a failure so that each buffer that could not be had is logged.
  for (const auto& w : wanted) {
    *w.slot = static_cast<uint8_t*>(teeos::heap_alloc(w.size));
    if (!*w.slot) {
      CHIP_LOG("init_sensor_buffer", "%s", w.failure);
      complete = false;
    }
  }
  // The chip code uses the buffers unchecked: a partial set is no set.
  if (!complete) {
    free_buffers();
    return FP_ERR_NOMEM;
  }
  g_buffers.initialised = 1;
  return 0;
}

int free_sensor_buffer() {
  free_buffers();
  return 0;
}

// The getters return null before initialisation and after a release; pointers fetched earlier
// dangle once the buffers are freed.
uint8_t* sensor_get_inbuf() { return g_buffers.inbuf; }
uint8_t* sensor_get_outbuf() { return g_buffers.outbuf; }
uint8_t* sensor_get_imgbuf() { return g_buffers.imgbuf; }
uint8_t* sensor_get_readimagebuf() { return g_buffers.readimagebuf; }
uint8_t* sensor_get_tmpimagebuf() { return g_buffers.tmpimagebuf; }

// Column 0 is left out: a stride of 89 covers columns 1 to 88 in 11 steps. A count equal to
// `limit` still passes, and so does a null frame.
int sensor_bkg_check_by_temperate(const uint8_t* frame, int rows, int stride, int threshold, int limit) {
  int count = 0;
  if (frame) {
    for (int r = 0; r < rows; ++r) {
      const uint8_t* row = frame + static_cast<size_t>(r) * stride;
      // Eight pixels per step; the pixel count of a row is a multiple of 8.
      for (int c = 1; c + 8 <= stride; c += 8) {
        for (int k = 0; k < 8; ++k) count += static_cast<int>(row[c + k]) < threshold;
      }
    }
  }
  if (count > limit) {
    CHIP_LOG("sensor_bkg_check_by_temperate", "end. ret=%d cnt=%d cmp_cnt=%d th=%d\n", FP_ERR_DARK, count, limit,
             threshold);
    return FP_ERR_DARK;
  }
  return 0;
}

// Lowers `base` by half the brightest usable pixel: base 100 and a largest value of 41 give 80.
// Pixels of 0 or 255, column 0 and places where the reference is 255 are left out; if none remain,
// `base` comes back unchanged.
int sensor_calc_level(const uint8_t* frame, const uint8_t* reference, int rows, int stride, int base) {
  int largest = -1;
  for (int r = 0; r < rows; ++r) {
    for (int c = 1; c < stride; ++c) {
      size_t i = static_cast<size_t>(r) * stride + c;
      int v = frame[i];
      if (v >= 1 && v <= 254 && reference[i] != 255 && v > largest) largest = v;
    }
  }
  return largest < 0 ? base : base - (largest >> 1);
}

// Eight saturated pixels are tolerated, the ninth gives 1; column 0 is not counted.
int sensor_check_saturation(const uint8_t* frame, int rows, int stride) {
  int count = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 1; c < stride; ++c) count += frame[static_cast<size_t>(r) * stride + c] == 255;
  }
  return count > 8 ? 1 : 0;
}

// The int sum holds for up to 8421504 bytes of 255.
int sensor_byte_sum(const uint8_t* data, int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += data[i];
  return sum;
}

int sensor_count_dark(const uint8_t* data, int n) {
  int count = 0;
  for (int i = 0; i < n; ++i) count += data[i] < 32;
  return count;
}

int sensor_check_dark(const uint8_t* data, int n, int limit) {
  return sensor_count_dark(data, n) > limit ? FP_ERR_DARK : 0;
}

// Like sensor_calc_level but over every byte and without a reference. The result wraps to 8 bits:
// base 10 with a largest value of 40 gives -10, returned as 246.
int sensor_level_from_buffer(const uint8_t* data, int n, int base) {
  int largest = -1;
  for (int i = 0; i < n; ++i) {
    if (data[i] >= 1 && data[i] <= 254 && data[i] > largest) largest = data[i];
  }
  return largest < 0 ? (base & 0xFF) : ((base - (largest >> 1)) & 0xFF);
}

// A negative allowance counts as 0. With 12 saturated bytes, allowance 3 and limit 8, 9 remain and
// the result is 1.
int sensor_check_saturation_count(const uint8_t* data, int n, int allowance, int limit) {
  int count = 0;
  for (int i = 0; i < n; ++i) count += data[i] == 255;
  return count - (allowance > 0 ? allowance : 0) > limit ? 1 : 0;
}

// The caller must keep offset + (count - 1) * step inside `data`. A sum of bytes cannot be
// negative, so -1 clearly marks a bad count; a count of 0 gives 0.
int sensor_strided_sum(const uint8_t* data, int offset, int step, int count) {
  if (count < 0 || count > 112) return -1;
  int sum = 0;
  for (int i = 0; i < count; ++i) sum += data[offset + i * step];
  return sum;
}
