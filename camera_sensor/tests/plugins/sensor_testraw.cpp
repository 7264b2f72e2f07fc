// A raw test sensor, 4000 x 3000 on 4 lanes: it powers up through the device
// calls, identifies by two id registers, streams by one register, and counts
// its calls for the tests (control command kTestCountsCmd hands them out).
#include <cstring>

#include "camera_sensor/include/camera_sensor/sensor_plugin.h"
#include "camera_sensor/tests/plugins/test_plugin.h"

namespace {

// Implements a sensor plug-in whose single exported function returns a static record pointing at
// an operation table and a one-entry module table. The caller creates an instance through the
// table and passes it to the later operations, which take the device handle from it and issue
// hw_sensor calls. Each operation also bumps a counter in one shared static block, which the
// control operation can hand out by address.
constexpr uint16_t kIdHigh = 0x300a, kIdLow = 0x300b, kStreamReg = 0x0100;
constexpr uint16_t kIdHighValue = 0x56, kIdLowValue = 0x40;

test_plugin_counts g_counts;

// Counted before the library call, so a failed create is included.
int create(const sensor_ic_drv_init_para* init, void** out) {
  ++g_counts.create;
  return sensor_ic_drv_create(init, out);
}

int destroy(void* handle, void*) {
  ++g_counts.destroy;
  return sensor_ic_drv_delete(handle);
}

// Valid only for a handle made by create, since the cast is unchecked.
cmr_handle hw(void* handle) { return static_cast<sensor_ic_drv_cxt*>(handle)->hw_handle; }

int power(void* handle, uint32_t on) {
  ++g_counts.power;
  cmr_handle h = hw(handle);
  if (on) {
    // The sensor is held in power-down while supplies and clock come up; reset is raised last.
    // Results of the device calls are not examined, so power reports 0 either way.
    hw_sensor_power_down(h, 1);
    hw_sensor_set_iovdd_val(h, 1800);
    hw_sensor_set_avdd_val(h, 2800);
    hw_sensor_set_dvdd_val(h, 1100);
    hw_sensor_set_mclk(h, 24);
    hw_sensor_power_down(h, 0);
    hw_sensor_set_reset_level(h, 1);
  } else {
    // Undoes power-up in reverse: reset, power-down, clock, then the supplies with iovdd last.
    hw_sensor_set_reset_level(h, 0);
    hw_sensor_power_down(h, 1);
    hw_sensor_set_mclk(h, 0);
    hw_sensor_set_dvdd_val(h, 0);
    hw_sensor_set_avdd_val(h, 0);
    hw_sensor_set_iovdd_val(h, 0);
  }
  return 0;
}

int identify(void* handle, uint32_t) {
  ++g_counts.identify;
  cmr_handle h = hw(handle);
  // The low register is read only if the high one matches, so a wrong or failed first read costs a
  // single access.
  return hw_sensor_read_reg(h, kIdHigh) == kIdHighValue && hw_sensor_read_reg(h, kIdLow) == kIdLowValue ? 0 : -1;
}

int stream_on(void* handle, uint32_t) {
  ++g_counts.stream_on;
  return hw_sensor_write_reg(hw(handle), kStreamReg, 1);
}

int stream_off(void* handle, uint32_t) {
  ++g_counts.stream_off;
  return hw_sensor_write_reg(hw(handle), kStreamReg, 0);
}

int control(void*, sensor_ctrl_cmd* cmd) {
  ++g_counts.control;
  if (cmd == nullptr) return -1;
  // Stored before the command is examined, so refused commands can be seen as well.
  g_counts.last_control = cmd->cmd;
  if (cmd->cmd == kTestCountsCmd) {
    *static_cast<test_plugin_counts**>(cmd->param) = &g_counts;
    return 0;
  }
  return -1;
}

// Built while the library loads, before the entry can be called. The casts erase the signatures,
// so a caller must cast each slot back to the exact type.
sensor_ic_ops g_ops = [] {
  sensor_ic_ops ops{};
  ops.ops[SENSOR_OP_CREATE] = reinterpret_cast<sensor_op>(&create);
  ops.ops[SENSOR_OP_DELETE] = reinterpret_cast<sensor_op>(&destroy);
  ops.ops[SENSOR_OP_POWER] = reinterpret_cast<sensor_op>(&power);
  ops.ops[SENSOR_OP_IDENTIFY] = reinterpret_cast<sensor_op>(&identify);
  ops.ops[SENSOR_OP_STREAM_ON] = reinterpret_cast<sensor_op>(&stream_on);
  ops.ops[SENSOR_OP_STREAM_OFF] = reinterpret_cast<sensor_op>(&stream_off);
  ops.ops[SENSOR_OP_CONTROL] = reinterpret_cast<sensor_op>(&control);
  return ops;
}();

sensor_module_entry make_module() {
  sensor_module_entry m{};
  m.module_id = 0x210;
  m.major_i2c_addr = 0x20;
  m.minor_i2c_addr = 0x36;
  // Bit 5 plus 0x02 gives 0x22.
  m.i2c_config = (1u << 5) | 0x02;
  return m;
}

sensor_module_entry g_modules[1] = {make_module()};

sensor_info g_info = [] {
  sensor_info info{};
  info.source_width = 4000;
  info.source_height = 3000;
  info.name = "testraw";
  info.image_format = 4;
  info.sns_ops = &g_ops;
  info.module_info_tab = g_modules;
  // Must equal the length of g_modules, as readers have no other bound.
  info.module_num = 1;
  info.version = "testraw-1";
  info.focus_enable = 1;
  return info;
}();

}  // namespace

// C linkage keeps the name unmangled for dlsym. The record stays owned by the library and is valid
// until it is unloaded.
extern "C" __attribute__((visibility("default"))) sensor_info* sensor_ic_open_lib(void) {
  ++g_counts.open_lib;
  return &g_info;
}
