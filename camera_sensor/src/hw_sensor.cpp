// Sensor device access: one exported call per device command over the sensor
// character device.
#include <errno.h>
#include <fcntl.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/camera/include/camera_common/sensor_device.h"
#include "camera_sensor/include/camera_sensor/sensor_plugin.h"
#include "camera_sensor/src/sensor_log.h"

// Each operation on the sensor device packs its arguments into a fixed-layout record or a single
// word on the stack, and issue() turns the command index into the device's command value and sends
// it. The state between calls is the handle made by hw_sensor_drv_create: the descriptor, the
// sensor id and one configuration byte. hw_sensor_drv_cfg stores that byte, and later register and
// clock calls take their width and frequency from it, so it has to run before them.
// hw_sensor_drv_delete closes the descriptor and frees the handle. Failure codes differ between
// calls (1, -1, 0xffff), so check the one in question.
#define SENSOR_LOG_TAG "hw_sensor"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace {

constexpr const char* kDeviceNode = "/dev/tulk_sensor";
// Counts the retries after the first attempt: 50 pauses of 40 ms let a missing node hold up
// hw_sensor_drv_create for about 2 seconds before it gives up.
constexpr int kOpenRetries = 50;
constexpr unsigned kOpenPauseMs = 40;

// The device commands. Their values bind any driver, so they stay literal
// (their size fields describe the phone's 32-bit records).
enum Nr : unsigned {
  // Each value is an index into kCommandValues and equals the low byte of the command there:
  // kSetId is 8 and selects 0x40045208. The unused numbers 6, 7 and 13 hold 0 in that table, so a
  // new entry here needs its value filled in there.
  kPowerDown = 0, kAvdd = 1, kDvdd = 2, kIovdd = 3, kMclk = 4, kReset = 5, kSetId = 8,
  kResetLevel = 9, kI2cAddr = 10, kReadReg = 11, kWriteReg = 12, kRegTab = 14, kMonitor = 15,
  kI2cClock = 16, kFlashLevel = 17, kMipi = 18, kWriteI2c = 19, kReadI2c = 20, kPowerConfig = 21,
  kMipiLevel = 22, kMultiI2c = 23, kMipiSwitch = 24, kCommandCount
};

// In the Linux ioctl layout the top two bits give the direction and bits 16 to 29 the argument
// size. For 0x40205212 the size is 0x20, the 32 bytes of MipiRecord; a leading 0xc marks a command
// that also passes data back, such as the register read.
constexpr unsigned long kCommandValues[kCommandCount] = {
    0x40015200, 0x40045201, 0x40045202, 0x40045203, 0x40045204, 0x40045205, 0, 0,
    0x40045208, 0x40045209, 0x4002520a, 0xc008520b, 0x4008520c, 0, 0x4010520e, 0x4004520f,
    0x40045210, 0xc0085211, 0x40205212, 0x400c5213, 0xc00c5214, 0xc05c5215, 0x40045216, 0x40385217,
    0x40205218};

// Serves both directions: a write fills reg_value, while a read sends it as 0 and finds the
// driver's answer there afterwards.
struct RegRecord {
  uint16_t reg_addr;
  uint16_t reg_value;
  uint32_t reg_bits;
};
static_assert(sizeof(RegRecord) == 8 && offsetof(RegRecord, reg_bits) == 4, "register record");

struct ResetRecord {
  uint32_t level;
  uint32_t width_ms;
};
static_assert(sizeof(ResetRecord) == 8, "reset record");

// One layout for set up, close and switch; the members must stay in this order because the driver
// reads them by offset.
struct MipiRecord {
  uint32_t command;  // 0 set up, 1 close
  // Set to 1 by set up and close, while hw_sensor_mipi_switch sends a record of zeros.
  uint32_t always_one;
  uint32_t zero;
  uint32_t lane_num;
  uint32_t bps_per_lane;
  uint32_t is_cphy;
  uint32_t phy_id;
  uint32_t phy_id2;
};
static_assert(sizeof(MipiRecord) == 32 && offsetof(MipiRecord, phy_id2) == 28, "MIPI record");

// The buffer works both ways on a read: it carries the register address bytes out and receives the
// reply, so it must be large enough for the longer of the two lengths.
struct I2cRecord {
  uint8_t* buffer;
  uint16_t write_length;
  uint16_t slave_addr;
  uint16_t read_length;
  uint16_t zero;
};
static_assert(sizeof(I2cRecord) == 16 && offsetof(I2cRecord, read_length) == 12, "I2C record");

// On a 64-bit build the pointer takes 8 bytes and the three words end at 20; the remaining 4 bytes
// are padding that brings the record to 24.
struct RegTabRecord {
  const void* table;
  uint32_t count;
  uint32_t bits;
  uint32_t burst;
};
static_assert(sizeof(RegTabRecord) == 24 && offsetof(RegTabRecord, burst) == 16, "register table record");

#if UINTPTR_MAX == 0xffffffffu
constexpr unsigned command_size(unsigned long value) { return (value >> 16) & 0x3fff; }
static_assert(command_size(0x400c5213) == sizeof(I2cRecord), "I2C command size");
static_assert(command_size(0x4010520e) == sizeof(RegTabRecord), "register table command size");
#endif

// A null handle stays null through the cast, which lets the exported functions cast first and run
// CHECK_HANDLE on the result.
sensor_hw_handle* as_handle(cmr_handle handle) { return static_cast<sensor_hw_handle*>(handle); }

// Returns the ioctl result untouched, with 0 taken as success by the callers. The argument is
// passed on without a check, so its size must match what the chosen command expects.
long issue(const sensor_hw_handle* h, Nr nr, void* argument) {
  return sensor_device_ioctl(h->fd, kCommandValues[nr], argument);
}

// The driver gets the address of the by-value parameter, so nothing it writes back reaches the
// caller; use issue() with a record for commands that return data.
long issue_u32(const sensor_hw_handle* h, Nr nr, uint32_t value) { return issue(h, nr, &value); }

}  // namespace

// Checks the handle at every exported entry.
#define CHECK_HANDLE(h)                                     \
  do {                                                      \
    if (!(h)) {                                             \
      SENSOR_LOG_BARE("Handle is invalid hw_handle");       \
      return 1;                                             \
    }                                                       \
  } while (0)
// The message prints the argument's source text, so the name of the local variable passed in, such
// as regPtr or cmd_buffer, is what appears in the log. It returns 1 from the enclosing function,
// whatever that function's own failure code is.
#define CHECK_POINTER(p)                                    \
  do {                                                      \
    if (!(p)) {                                             \
      SENSOR_LOG_BARE("ERROR: NULL pointer detected " #p);  \
      return 1;                                             \
    }                                                       \
  } while (0)

// Opens the node, retrying while it fails, then binds the descriptor to the sensor id. Returns the
// descriptor, or -1 if it never opened.
static int _hw_sensor_dev_init(sensor_hw_handle* h) {
  SENSOR_LOGI("start open sensor device node.");
  h->fd = sensor_device_open(kDeviceNode, O_RDWR);
  SENSOR_LOGI("fd 0x%x", h->fd);
  // A successful first open skips the loop. Each pass pauses before it opens again, so the last
  // attempt is not followed by a useless wait.
  for (int i = 0; h->fd < 0 && i < kOpenRetries; ++i) {
    sensor_device_pause_ms(kOpenPauseMs);
    h->fd = sensor_device_open(kDeviceNode, O_RDWR);
    SENSOR_LOGI("open again, fd 0x%x", h->fd);
  }
  if (h->fd < 0) {
    // Kept in a local so that both messages below report the same number even if logging changes
    // errno.
    int error = errno;
    SENSOR_LOGE("Failed to open sensor device.errno : %d", error);
    std::fprintf(stderr, "Cannot open '%s': %d, %s\n", kDeviceNode, error, std::strerror(error));
    return -1;
  }
  SENSOR_LOGD("OK to open device.");
  // A refused id is only logged: the descriptor stays open and the caller still sees success.
  long ret = issue_u32(h, kSetId, h->sensor_id);
  if (ret) SENSOR_LOGE("SENSOR_IO_SET_ID %u failed %ld", h->sensor_id, ret);
  return h->fd;
}

// Success returns the open descriptor, not 0, so a caller should test for a negative result. The
// handle is stored in *out before the device is opened; when the open fails with -1 the caller
// still owns it and must pass it to hw_sensor_drv_delete.
extern "C" int32_t hw_sensor_drv_create(struct hw_drv_init_para* input, cmr_handle* out) {
  CHECK_POINTER(input);
  CHECK_POINTER(out);
  // The nothrow form gives null when memory runs out, so no exception leaves this C entry point.
  auto* h = new (std::nothrow) sensor_hw_handle{-1, input->sensor_id, 0, input->caller};
  if (!h) {
    SENSOR_LOGE("hw_drv handle malloc failed\n");
    return 1;
  }
  *out = h;
  SENSOR_LOGI("sensor_id:%d", h->sensor_id);
  return _hw_sensor_dev_init(h);
}

// The close result is cut to one byte, so a failing -1 comes out as 255 and hw_sensor_drv_delete
// returns a positive number.
static uint8_t _hw_sensor_dev_deinit(sensor_hw_handle* h) {
  long ret = sensor_device_close(h->fd);
  h->fd = -1;
  SENSOR_LOGI("is done, ret = %ld ", ret);
  return static_cast<uint8_t>(ret);
}

extern "C" int32_t hw_sensor_drv_delete(cmr_handle handle) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  // A handle whose open failed still has a negative descriptor; there is nothing to close and the
  // result is 0.
  int32_t ret = h->fd >= 0 ? _hw_sensor_dev_deinit(h) : 0;
  // The handle is freed even when the close reported an error, so the caller must drop its pointer
  // whatever the return value.
  delete h;
  return ret;
}

// Copies a single byte, so the caller's buffer need not outlive the call. The byte has two uses:
// hw_sensor_i2c_set_clk takes the frequency from its top three bits, and the register calls pass
// the whole byte to the driver as the width setting.
extern "C" int32_t hw_sensor_drv_cfg(cmr_handle handle, const uint8_t* i2c_cfg) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  CHECK_POINTER(i2c_cfg);
  h->i2c_cfg = *i2c_cfg;
  return 0;
}

// Only validates its arguments and returns 0; no command reaches the device, and the argument's
// contents are neither read nor changed.
extern "C" int32_t hw_sensor_drv_ioctl(cmr_handle handle, int32_t command, void* argument) {
  (void)command;
  CHECK_HANDLE(handle);
  if (!argument) {
    SENSOR_LOG_BARE("Handle is invalid param");
    return 1;
  }
  SENSOR_LOGI("hw dev ioctl");
  return 0;
}

// Sends one supply value and maps any non-zero driver result to the failure code the caller chose.
// That keeps the differing codes of the exported setters: 1 for DVDD, -1 for AVDD and IOVDD.
static int32_t set_supply(sensor_hw_handle* h, Nr nr, uint32_t value, int32_t failure) {
  long ret = issue_u32(h, nr, value);
  SENSOR_LOGI("vdd_val is %d, set result is =%ld ", value, ret);
  if (ret) {
    SENSOR_LOGE("failed,  vdd_value = %d, ret=%ld ", value, ret);
    return failure;
  }
  return 0;
}

extern "C" int32_t hw_sensor_set_avdd_val(cmr_handle handle, uint32_t value) {
  CHECK_HANDLE(handle);
  return set_supply(as_handle(handle), kAvdd, value, -1);
}

extern "C" int32_t hw_sensor_set_dvdd_val(cmr_handle handle, uint32_t value) {
  CHECK_HANDLE(handle);
  return set_supply(as_handle(handle), kDvdd, value, 1);
}

extern "C" int32_t hw_sensor_set_iovdd_val(cmr_handle handle, uint32_t value) {
  CHECK_HANDLE(handle);
  return set_supply(as_handle(handle), kIovdd, value, -1);
}

// Applies DVDD, then AVDD, then IOVDD, and stops at the first failure. Supplies already set are
// not rolled back: if AVDD fails, DVDD keeps its new value, IOVDD is untouched and the result is
// -1.
extern "C" int32_t hw_sensor_set_voltage(cmr_handle handle, uint32_t dvdd, uint32_t avdd, uint32_t iovdd) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  SENSOR_LOGI("avdd_val = %d,  dvdd_val=%d, iodd_val=%d ", avdd, dvdd, iovdd);
  int32_t ret = set_supply(h, kDvdd, dvdd, 1);
  if (ret == 0) ret = set_supply(h, kAvdd, avdd, -1);
  if (ret == 0) ret = set_supply(h, kIovdd, iovdd, -1);
  return ret;
}

extern "C" int32_t hw_sensor_set_monitor_val(cmr_handle handle, uint32_t value) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  SENSOR_LOGI("vdd_val = %d ", value);
  long ret = issue_u32(h, kMonitor, value);
  if (ret) SENSOR_LOGE("failed,  vdd_value = %d, ret=%ld ", value, ret);
  return ret ? 1 : 0;
}

// The record is handed on unchanged and is not checked for null here. The size field of this
// command is 0x5c, the 92 bytes of the parameter's name.
extern "C" int32_t hw_sensor_power_config(cmr_handle handle, void* record92) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  long ret = issue(h, kPowerConfig, record92);
  if (ret) SENSOR_LOGE("failed,  ret=%ld ", ret);
  return ret ? 1 : 0;
}

extern "C" int32_t hw_sensor_power_down(cmr_handle handle, uint8_t level) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  SENSOR_LOGD("power_level %d", level);
  // Widening to a word keeps the level in the first byte only on a little-endian host, which this
  // relies on.
  uint32_t word = level;  // the driver reads the first byte
  long ret = issue(h, kPowerDown, &word);
  if (ret) SENSOR_LOGE("failed,  power_level = %d, ret=%ld ", level, ret);
  return ret ? 1 : 0;
}

extern "C" int32_t hw_sensor_reset(cmr_handle handle, uint32_t level, uint32_t width_ms) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  // The pulse width is clamped to 10 to 200 ms: 0 becomes 10, 50 stays 50 and 500 becomes 200.
  ResetRecord record{level, width_ms < 10 ? 10 : width_ms > 200 ? 200 : width_ms};
  return issue(h, kReset, &record) ? 1 : 0;
}

extern "C" int32_t hw_sensor_set_reset_level(cmr_handle handle, uint32_t level) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  long ret = issue_u32(h, kResetLevel, level);
  if (ret) {
    SENSOR_LOGE("failed,  level = %d, ret=%ld ", level, ret);
    return -1;
  }
  return 0;
}

// Writes raw bytes through the descriptor with no record or command. A short write counts as a
// failure, although some of the bytes may already have been accepted.
extern "C" int32_t hw_sensor_write_data(cmr_handle handle, const uint8_t* data, uint32_t length) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  const uint8_t* regPtr = data;
  CHECK_POINTER(regPtr);
  long ret = sensor_device_write(h->fd, data, length);
  if (ret != static_cast<long>(length)) {
    // The length test keeps data[0] from being read when the caller passed an empty buffer.
    SENSOR_LOGE("failed,  buff[0] = %d, size=%d, ret=%ld ", length ? data[0] : 0, length, ret);
    return 1;
  }
  return 0;
}

extern "C" int32_t hw_sensor_set_mclk(cmr_handle handle, uint32_t mclk) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  long ret = issue_u32(h, kMclk, mclk);
  SENSOR_LOGI("mclk %d, ret %ld ", mclk, ret);
  if (ret) SENSOR_LOGE("failed,  mclk = %d, ret = %ld  ", mclk, ret);
  return ret ? 1 : 0;
}

extern "C" int32_t hw_sensor_mipi_init(cmr_handle handle, uint64_t lane_num, uint32_t phy_id, uint32_t phy_id2,
                                       uint32_t bps_per_lane, uint32_t is_cphy) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  // The parameters arrive with the PHY ids before the bit rate, but the record wants the ids last,
  // so match them by position when editing. The lane number comes in as 64 bits and only its low
  // 32 are sent.
  MipiRecord record{0, 1, 0, static_cast<uint32_t>(lane_num), bps_per_lane, is_cphy, phy_id, phy_id2};
  SENSOR_LOGI("Lane num %d, bps %d, is_cphy %d", record.lane_num, bps_per_lane, is_cphy);
  long ret = issue(h, kMipi, &record);
  if (ret) {
    SENSOR_LOGE("failed, ret=%ld, lane=%d, bps=%d,fd=%d", ret, record.lane_num, bps_per_lane, h->fd);
    return -1;
  }
  return 0;
}

// Takes the same parameters as hw_sensor_mipi_init but ignores all except the handle; the driver
// receives a record of zeros.
extern "C" int32_t hw_sensor_mipi_switch(cmr_handle handle, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  MipiRecord record{};
  long ret = issue(h, kMipiSwitch, &record);
  if (ret) {
    SENSOR_LOGE("failed, ret=%ld, fd=%d", ret, h->fd);
    return -1;
  }
  return 0;
}

extern "C" int32_t hw_sensor_mipi_deinit(cmr_handle handle) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  // Closing uses the same device command as set up; the leading 1 tells them apart, and lane, rate
  // and PHY fields are sent as 0.
  MipiRecord record{1, 1, 0, 0, 0, 0, 0, 0};
  long ret = issue(h, kMipi, &record);
  if (ret) {
    SENSOR_LOGE("failed, 0x%lx", ret);
    return -1;
  }
  SENSOR_LOGI("close mipi");
  return 0;
}

extern "C" int32_t hw_sensor_set_mipi_level(cmr_handle handle, uint32_t level) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  // The result is cut to one byte before the test, so a -1 from the ioctl is logged as 255 and
  // still counts as a failure.
  int ret = static_cast<uint8_t>(issue_u32(h, kMipiLevel, level));
  if (ret) SENSOR_LOGE("failed,  level = %d, ret=%d ", level, ret);
  return ret ? 1 : 0;
}

// Sends the given id to the driver without storing it, so the handle keeps the id from its
// creation, which the logs go on showing.
extern "C" int32_t hw_sensor_i2c_init(cmr_handle handle, uint32_t sensor_id) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  long ret = issue_u32(h, kSetId, sensor_id);
  if (ret) SENSOR_LOGE("failed,  senor_id = %d, ret=%ld", sensor_id, ret);
  return ret ? 1 : 0;
}

extern "C" int32_t hw_sensor_i2c_deinit(cmr_handle handle) {
  CHECK_HANDLE(handle);
  return 0;
}

extern "C" int32_t hw_sensor_i2c_set_clk(cmr_handle handle) {
  // The position in this list is the encoding used in the configuration byte, so the entries are
  // not sorted and must not be reordered.
  static constexpr uint32_t kClocks[] = {100000, 20000, 50000, 200000, 400000};
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  // The top three bits give an index from 0 to 7. A byte of 0x80 gives 4 and so 400000, 0x20 gives
  // 1 and so 20000, while 0xa0 gives 5, past the end, and falls back to 100000.
  unsigned index = h->i2c_cfg >> 5;
  uint32_t clock = 100000;
  if (index < sizeof kClocks / sizeof kClocks[0])
    clock = kClocks[index];
  else
    SENSOR_LOGI("no valid freq, set clock to 100k ");
  SENSOR_LOGI("clock = %d ", clock);
  long ret = issue_u32(h, kI2cClock, clock);
  if (ret) SENSOR_LOGE("failed,  clock = %d, ret=%ld ", clock, ret);
  return ret ? 1 : 0;
}

extern "C" int32_t hw_sensor_i2c_set_addr(cmr_handle handle, uint16_t address) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  // The address is passed as two bytes, matching the size field 0x0002 of this command; issue_u32
  // would send a four-byte word instead.
  long ret = issue(h, kI2cAddr, &address);
  if (ret) SENSOR_LOGE("failed,  addr = 0x%x, ret=%ld ", address, ret);
  return ret ? 1 : 0;
}

// Stores the value only on success, so whatever the caller put into *value beforehand survives a
// failed read.
static long read_reg(sensor_hw_handle* h, uint16_t reg, uint32_t bits, uint16_t* value) {
  RegRecord record{reg, 0, bits};
  long ret = issue(h, kReadReg, &record);
  if (ret)
    SENSOR_LOGE("failed,  addr = 0x%x, value=0x%x, bit=%d, ret=%ld ", reg, record.reg_value, bits, ret);
  else
    *value = record.reg_value;
  return ret;
}

// The value itself is the return, so a failed read shows up as the preset 0xffff, which looks the
// same as a register holding 0xffff. A null handle returns 1.
extern "C" uint16_t hw_sensor_read_reg(cmr_handle handle, uint16_t reg) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  uint16_t value = 0xffff;
  read_reg(h, reg, h->i2c_cfg, &value);
  return value;
}

// Unlike hw_sensor_read_reg it separates status from data: 0 on success, 0xffff on a failed read
// with *value left alone. The width setting is 0 here, whatever hw_sensor_drv_cfg stored.
extern "C" uint16_t hw_sensor_read_reg_8bits(cmr_handle handle, uint16_t reg, uint8_t* value) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  CHECK_POINTER(value);
  uint16_t read = 0;
  if (read_reg(h, reg, 0, &read)) return 0xffff;
  *value = static_cast<uint8_t>(read);
  return 0;
}

static int32_t write_reg(sensor_hw_handle* h, uint16_t reg, uint16_t value, uint32_t bits) {
  RegRecord record{reg, value, bits};
  long ret = issue(h, kWriteReg, &record);
  if (ret) SENSOR_LOGE("failed,  addr = 0x%x, value=%x, bit=%d, ret=%ld ", reg, value, bits, ret);
  return ret ? 1 : 0;
}

extern "C" int32_t hw_sensor_write_reg(cmr_handle handle, uint16_t reg, uint16_t value) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  return write_reg(h, reg, value, h->i2c_cfg);
}

extern "C" int32_t hw_sensor_write_reg_8bits(cmr_handle handle, uint16_t reg, uint8_t value) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  return write_reg(h, reg, value, 0);
}

// The command decides the direction. The record puts the write length before the slave address,
// the reverse of the parameter order for those two, so keep the initializer by position.
static long transfer(sensor_hw_handle* h, Nr nr, uint16_t slave_addr, uint8_t* buffer, uint16_t wlen,
                     uint16_t rlen) {
  I2cRecord record{buffer, wlen, slave_addr, rlen, 0};
  return issue(h, nr, &record);
}

extern "C" int32_t hw_sensor_read_i2c(cmr_handle handle, uint16_t slave_addr, uint8_t* buffer, uint32_t count) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  uint8_t* cmd_buffer = buffer;
  CHECK_POINTER(cmd_buffer);
  SENSOR_LOGD("Sensor_ReadI2C, slave_addr=0x%x, ptr=0x%p, count=%d\n", slave_addr, static_cast<void*>(buffer),
              count);
  // The count carries two lengths: the low half is the bytes to write, the high half the bytes to
  // read. 0x00020001 writes 1 byte and reads 2; a plain 4 has a zero high half, so it writes 4 and
  // reads 4.
  uint16_t wlen = static_cast<uint16_t>(count), rlen = static_cast<uint16_t>(count >> 16);
  long ret = transfer(h, kReadI2c, slave_addr, buffer, wlen, rlen ? rlen : wlen);
  if (ret)
    SENSOR_LOGE("failed to read i2c, slave_addr=0x%x, ptr=0x%p, count=%d\n", slave_addr,
                static_cast<void*>(buffer), count);
  return ret ? 1 : 0;
}

extern "C" int32_t hw_sensor_write_i2c(cmr_handle handle, uint16_t slave_addr, uint8_t* buffer, uint16_t count) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  uint8_t* cmd_buffer = buffer;
  CHECK_POINTER(cmd_buffer);
  SENSOR_LOGD("slave_addr=0x%x, ptr=0x%p, count=%d", slave_addr, static_cast<void*>(buffer), count);
  long ret = transfer(h, kWriteI2c, slave_addr, buffer, count, 0);
  if (ret)
    SENSOR_LOGE("failed to write i2c, slave_addr=0x%x, ptr=0x%p, count=%d", slave_addr,
                static_cast<void*>(buffer), count);
  return ret ? 1 : 0;
}

// Address bytes 1 or 2 (high first), value bytes 1 or 2 (big-endian) per width type.
static bool grc_widths(uint32_t type, unsigned* address_bytes, unsigned* value_bytes) {
  // Bit 1 of the type selects the address width and bit 0 the value width: type 0 is 1 and 1 byte,
  // 1 is 1 and 2, 2 is 2 and 1, 3 is 2 and 2. Larger types are refused and leave the outputs
  // unset.
  if (type > 3) return false;
  *address_bytes = type >= 2 ? 2 : 1;
  *value_bytes = (type & 1) ? 2 : 1;
  return true;
}

// Sends the register address and reads the value back through the same small buffer. Errors return
// 1 here, while hw_sensor_grc_write_i2c uses 0xffff.
extern "C" uint16_t hw_sensor_grc_read_i2c(cmr_handle handle, uint16_t slave_addr, uint16_t reg, uint32_t type) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  unsigned abytes = 0, vbytes = 0;
  if (!grc_widths(type, &abytes, &vbytes)) {
    SENSOR_LOGE("failed to set bits");
    return 1;
  }
  // For register 0x3012 a two-byte address gives 0x30, 0x12. A one-byte address puts 0x12 in both
  // places, but only the first is sent.
  uint8_t buffer[2] = {static_cast<uint8_t>(abytes == 2 ? reg >> 8 : reg), static_cast<uint8_t>(reg)};
  long ret = transfer(h, kReadI2c, slave_addr, buffer, static_cast<uint16_t>(abytes), static_cast<uint16_t>(vbytes));
  if (ret) {
    SENSOR_LOGE("failed to read i2c, slave_addr=0x%x, ptr=0x%p, count=%d\n", slave_addr,
                static_cast<void*>(buffer), abytes);
    return 1;
  }
  // A two-byte reply of 0x12, 0x34 becomes 0x1234; with a one-byte value the second byte is left
  // out.
  return vbytes == 2 ? static_cast<uint16_t>(buffer[0] << 8 | buffer[1]) : buffer[0];
}

extern "C" uint16_t hw_sensor_grc_write_i2c(cmr_handle handle, uint16_t slave_addr, uint16_t reg, uint16_t value,
                                            uint32_t type) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  unsigned abytes = 0, vbytes = 0;
  if (!grc_widths(type, &abytes, &vbytes)) {
    SENSOR_LOGE("failed to set bits");
    return 0xffff;
  }
  // Four bytes cover the widest case, a two-byte address with a two-byte value. Type 3 with
  // register 0x0203 and value 0x04d2 sends 02 03 04 d2; type 0 sends only 03 d2.
  uint8_t buffer[4];
  unsigned n = 0;
  if (abytes == 2) buffer[n++] = static_cast<uint8_t>(reg >> 8);
  buffer[n++] = static_cast<uint8_t>(reg);
  if (vbytes == 2) buffer[n++] = static_cast<uint8_t>(value >> 8);
  buffer[n++] = static_cast<uint8_t>(value);
  long ret = transfer(h, kWriteI2c, slave_addr, buffer, static_cast<uint16_t>(n), 0);
  if (ret) {
    SENSOR_LOGE("failed to write i2c, slave_addr=0x%x, ptr=0x%p, count=%d", slave_addr,
                static_cast<void*>(buffer), n);
    return 0xffff;
  }
  return 0;
}

extern "C" int32_t hw_sensor_muti_i2c_write(cmr_handle handle, void* record56) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  void* aec_i2c_info = record56;
  CHECK_POINTER(aec_i2c_info);
  long ret = issue(h, kMultiI2c, record56);
  if (ret) SENSOR_LOGE("failed to write muti i2c");
  return ret ? 1 : 0;
}

// The command's direction bits are set both ways, so the driver may read the record and write its
// answer into it.
extern "C" int32_t hw_sensor_get_flash_level(cmr_handle handle, void* record8) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  long ret = issue(h, kFlashLevel, record8);
  if (ret) SENSOR_LOGE("_Sensor_Device_GetFlashLevel failed, ret=%d \n", static_cast<int>(ret));
  return ret ? 1 : 0;
}

// The driver receives the table's address and an entry count, not a copy, so the table must stay
// valid until the ioctl returns. The entry width comes from the configuration byte.
static long _hw_sensor_dev_WriteRegTab(sensor_hw_handle* h, const void* table, uint32_t count) {
  RegTabRecord record{table, count, h->i2c_cfg, 0};
  long ret = issue(h, kRegTab, &record);
  if (ret)
    SENSOR_LOGE("failed,  ptr=%p, count=%d, bits=%d, burst=%d ", table, count, record.bits, record.burst);
  return ret;
}

extern "C" int32_t hw_Sensor_SendRegTabToSensor(cmr_handle handle, const struct sensor_reg_tab_info* info) {
  sensor_hw_handle* h = as_handle(handle);
  CHECK_HANDLE(h);
  const sensor_reg_tab_info* sensor_reg_tab_info_ptr = info;
  CHECK_POINTER(sensor_reg_tab_info_ptr);
  long ret = _hw_sensor_dev_WriteRegTab(h, info->sensor_reg_tab_ptr, info->reg_count);
  // The second table follows only if the first was accepted and both its pointer and count are
  // set. A failure here makes the whole call fail, though the first table has already been sent.
  if (ret == 0 && info->sensor_reg_expend_tab_ptr && info->reg_expend_count) {
    SENSOR_LOGD("write expend register tab value: count=%d", info->reg_expend_count);
    ret = _hw_sensor_dev_WriteRegTab(h, info->sensor_reg_expend_tab_ptr, info->reg_expend_count);
  }
  SENSOR_LOGI("reg_count %d, senosr_id: %d", info->reg_count, h->sensor_id);
  return ret ? 1 : 0;
}
