// A test OTP plug-in: reads its memory through the device into the helpers'
// raw buffer, checks it (byte 0 is 0x5a), takes the vendor id from byte 1 and
// answers control code 1 with it.
#include "camera_sensor/include/camera_sensor/sensor_plugin.h"
#include "camera_sensor/sim/plugins/test_plugin.h"

namespace {

test_otp_counts g_counts;

otp_drv_cxt* cxt(void* handle) { return static_cast<otp_drv_cxt*>(handle); }

int create(const otp_drv_init_para* init, void** out) {
  g_counts.create++;
  return sensor_otp_drv_create(init, out);
}
int destroy(void* handle) {
  g_counts.destroy++;
  return sensor_otp_drv_delete(handle);
}
int read(void* handle, void*) {
  g_counts.read++;
  otp_drv_cxt* c = cxt(handle);
  uint32_t size = c->e2prom_size;
  if (size < 2) return 1;
  auto* buffer = static_cast<uint8_t*>(sensor_otp_get_raw_buffer(size, c->sensor_id));
  if (buffer == nullptr) return 1;
  buffer[0] = 0;  // memory address 0, high byte first
  buffer[1] = 0;
  if (hw_sensor_read_i2c(c->hw_handle, c->otp_i2c_addr, buffer, (size << 16) | 2) != 0) return 1;
  c->otp_raw_data = buffer;
  return 0;
}
int parse(void* handle, void*) {
  g_counts.parse++;
  auto* raw = static_cast<const uint8_t*>(cxt(handle)->otp_raw_data);
  if (raw == nullptr || raw[0] != 0x5a) return 1;
  g_counts.vendor_id = raw[1];
  return 0;
}
int calibration(void*) {
  g_counts.calibration++;
  return 0;
}
int control(void*, uint32_t cmd, void* param) {
  g_counts.control++;
  g_counts.last_cmd = cmd;
  g_counts.last_param = param;
  if (cmd == 1 && param != nullptr) {
    *static_cast<uint8_t*>(param) = static_cast<uint8_t>(g_counts.vendor_id.load());
    return 0;
  }
  return cmd == 5 ? 0 : 1;
}

otp_drv_entry g_entry = [] {
  otp_drv_entry e{};
  e.ops[0] = reinterpret_cast<sensor_op>(&g_counts);  // unread by the library: the tests' counters
  e.ops[OTP_OP_CREATE] = reinterpret_cast<sensor_op>(&create);
  e.ops[OTP_OP_DELETE] = reinterpret_cast<sensor_op>(&destroy);
  e.ops[OTP_OP_READ] = reinterpret_cast<sensor_op>(&read);
  e.ops[OTP_OP_PARSE] = reinterpret_cast<sensor_op>(&parse);
  e.ops[OTP_OP_CALIBRATION] = reinterpret_cast<sensor_op>(&calibration);
  e.ops[OTP_OP_CONTROL] = reinterpret_cast<sensor_op>(&control);
  return e;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) void* otp_driver_open_lib(void) { return &g_entry; }
