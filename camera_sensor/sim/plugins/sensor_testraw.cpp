// Test sensors, built once per kind from this source: a raw sensor of 4000 x
// 3000 on 4 lanes with nine modes (TEST_SENSOR_RAW), and a YUV sensor without
// an identify operation. The raw one powers up through the device calls,
// identifies by two id registers and streams by one register. Its facts come
// from its chip: registers 0x3f00 to 0x3f02 are the four-in-one words (unless
// TEST_4IN1 fixes the support word) and 0x3f10 the PDAF pattern count. Each
// counts its calls for the tests (control command kTestCountsCmd hands them
// out).
#include <cstring>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"
#include "camera_sensor/include/camera_sensor/sensor_plugin.h"
#include "camera_sensor/sim/plugins/test_plugin.h"

#ifndef TEST_SENSOR_NAME
#error "TEST_SENSOR_NAME names the sensor"
#endif
#ifndef TEST_MODULE_ID
// The same id goes into the resolution, trim, module, static and module-entry tables below, so an
// override in the build changes all of them together.
#define TEST_MODULE_ID 0x210
#endif
#ifndef TEST_MAJOR_ADDR
#define TEST_MAJOR_ADDR 0x20
#endif
#ifndef TEST_MINOR_ADDR
#define TEST_MINOR_ADDR 0x36
#endif
#ifndef TEST_FOV
// Four comma-separated floats, expanded inside the braces that initialise fov[4] in control(). An
// override has to keep that list form; a fifth value would not compile and a missing one would
// become 0.
#define TEST_FOV 4.8f, 3.6f, 4.2f, 1.0f
#endif
#ifndef TEST_PDAF
#define TEST_PDAF 1
#endif

namespace {

constexpr uint16_t kIdHigh = 0x300a, kIdLow = 0x300b, kStreamReg = 0x0100;
constexpr uint16_t kIdHighValue = 0x56, kIdLowValue = 0x40;
#ifdef TEST_SENSOR_RAW
constexpr uint32_t kImageFormat = 4;
#ifdef TEST_WIDTH
// TEST_WIDTH and TEST_HEIGHT have to be defined together, since only the width is tested here.
constexpr uint16_t kWidth = TEST_WIDTH, kHeight = TEST_HEIGHT;
#else
constexpr uint16_t kWidth = 4000, kHeight = 3000;
#endif
#else
constexpr uint32_t kImageFormat = 0;
constexpr uint16_t kWidth = 640, kHeight = 480;
#endif

// One set of counters for the whole library, shared by every handle. Nothing in this source resets
// it, so totals and event letters keep adding up across create and destroy.
test_plugin_counts g_counts;

// Mode i writes {0x3800 + i, i} and {0x3900, 0x10 + i} at a master clock of
// 20 + i. Mode 5 has scaler words, mode 6 the register format 8, mode 7 no
// trim, and mode 8 neither a table nor a size.
struct ModeTables {
  uint16_t regs[SENSOR_MODE_NUM][4];
  sensor_res_tab_entry res;
  sensor_trim_tab_entry trim;
  // The loop gives every mode regular values first; the statements after it then carve out the
  // exceptions. Keep that order, or the loop would overwrite the special cases.
  ModeTables() : regs(), res(), trim() {
    res.module_id = TEST_MODULE_ID;
    trim.module_id = TEST_MODULE_ID;
    for (unsigned i = 0; i < SENSOR_MODE_NUM; ++i) {
      uint16_t* r = regs[i];
      r[0] = static_cast<uint16_t>(0x3800 + i);
      r[1] = static_cast<uint16_t>(i);
      r[2] = 0x3900;
      r[3] = static_cast<uint16_t>(0x10 + i);
      sensor_reg_tab_info& t = res.reg_tab[i];
      // Points into this object's own regs array, so a copied ModeTables would still refer to the
      // original's registers. The single static g_tables keeps the pointers valid.
      t.sensor_reg_tab_ptr = r;
      // Counts address/value pairs, not words: the four words in r make two registers.
      t.reg_count = 2;
      // Mode 3 is the full frame; the others are halves or quarters.
      uint16_t div = i == 3 ? 1 : static_cast<uint16_t>(i % 2 + 2);
      // Integer division drops the remainder. At 4000 x 3000, mode 0 (div 2) gives 2000 x 1500,
      // mode 1 (div 3) gives 1333 x 1000, and mode 3 (div 1) the full frame.
      t.width = static_cast<uint16_t>(kWidth / div);
      t.height = static_cast<uint16_t>(kHeight / div);
      t.xclk_to_sensor = 20 + i;
      t.image_format = kImageFormat;
      sensor_trim_info& m = trim.trim_info[i];
      m.trim_width = t.width;
      m.trim_height = t.height;
      m.line_time = 10000 + i;
      m.bps_per_lane = 600 + 10 * i;
      m.frame_line = 3100 + i;
    }
    trim.trim_info[5].scaler_trim[0] = 0x11;
    // Packs two 16-bit values in one word, 0x33 in the high half and 0x22 in the low half:
    // 0x00330022.
    trim.trim_info[5].scaler_trim[1] = 0x33u << 16 | 0x22u;
    res.reg_tab[6].image_format = 8;
    // Only the trim entry is cleared here; mode 7 keeps its register table and size in res.
    trim.trim_info[7] = sensor_trim_info{};
    res.reg_tab[8] = sensor_reg_tab_info{};
    trim.trim_info[8] = sensor_trim_info{};
  }
};
ModeTables g_tables;

sensor_module_info_entry make_module_info() {
  sensor_module_info_entry e{};
  e.module_id = TEST_MODULE_ID;
  e.info.image_pattern = 3;
  e.info.sensor_interface_type = 4;
  e.info.lane_num = 4;
  e.info.phy_id = 7;
  e.info.phy_id2 = 8;
  return e;
}
sensor_module_info_entry g_module_info[1] = {make_module_info()};

// Static information: pdaf_supported 1.
struct StaticEntry {
  uint32_t module_id;
  uint32_t words[14];
};
// TEST_PDAF lands in words[5]; words 6 to 13 have no initialiser and are therefore zero.
StaticEntry g_static[1] = {{TEST_MODULE_ID, {200, 0, 30, 16, 0, TEST_PDAF}}};

// PDAF pattern arrays: point k is (0x100 + k, 0x200 + 2k, 0x300 + 3k).
struct PdafArrays {
  uint32_t a[80], b[80], c[80];
  PdafArrays() {
    for (uint32_t k = 0; k < 80; ++k) {
      a[k] = 0x100 + k;
      b[k] = 0x200 + 2 * k;
      c[k] = 0x300 + 3 * k;
    }
  }
};
PdafArrays g_pdaf;

// AEC information handed out by read-AEC, one per call in a ring.
struct AecStore {
  // The table entries built by read_aec() point straight at these pairs, so the store has to
  // outlive every result handed out.
  uint16_t pairs[4][2] = {{0x10, 1}, {0x20, 2}, {0x30, 3}, {0x40, 4}};
  uint16_t long_list[62][2];
  sensor_aec_reg_table tables[8][4];
  sensor_aec_info info[8];
  AecStore() {
    for (uint16_t i = 0; i < 62; ++i) {
      long_list[i][0] = static_cast<uint16_t>(0x1000 + i);
      long_list[i][1] = i;
    }
  }
};
AecStore g_aec;

// Counts the attempt before the library call, so a failed create still shows up in the counters.
// The four tables are attached only after success, because only then is *out taken as a usable
// handle. The count of 1 passed with each is its number of entries.
int create(const sensor_ic_drv_init_para* init, void** out) {
  g_counts.create++;
  g_counts.add('C');
  int ret = sensor_ic_drv_create(init, out);
  if (ret != 0) return ret;
  sensor_ic_set_match_resolution_info(*out, 1, &g_tables.res);
  sensor_ic_set_match_trim_info(*out, 1, &g_tables.trim);
  sensor_ic_set_match_module_info(*out, 1, g_module_info);
  sensor_ic_set_match_static_info(*out, 1, g_static);
  return 0;
}

int destroy(void* handle, void*) {
  g_counts.destroy++;
  g_counts.add('D');
  return sensor_ic_drv_delete(handle);
}

int get_data(void* handle, uint32_t code, void** out) {
  g_counts.get_data++;
  return sensor_ic_get_private_data(handle, code, out);
}

cmr_handle hw(void* handle) { return static_cast<sensor_ic_drv_cxt*>(handle)->hw_handle; }

// Treats a register value of 0xffff as 0 and otherwise keeps the low byte, so 0x0104 becomes 4 and
// the result stays within 0 to 255.
[[maybe_unused]] uint32_t chip_byte(void* handle, uint16_t reg) {
  uint16_t v = hw_sensor_read_reg(hw(handle), reg);
  return v == 0xffff ? 0 : v & 0xff;
}

// Here and in the two writers below, param is stored as a plain number and never dereferenced. All
// of them share last_param, so it shows only the latest call.
int ex_write_exposure(void*, uintptr_t param) {
  g_counts.write_exposure++;
  g_counts.last_param = param;
  return 0;
}
int write_gain(void*, uintptr_t param) {
  g_counts.write_gain++;
  g_counts.last_param = param;
  return 0;
}
int write_ae(void*, uintptr_t param) {
  g_counts.write_ae++;
  g_counts.last_param = param;
  return 0;
}
int read_aec(void*, uintptr_t param) {
  // The post-increment yields the number of earlier calls and claims a ring slot in one atomic
  // step. The first call gets slot 0 and the ninth (call = 8) gets slot 0 again, so a result holds
  // only until eight further calls have been made. A null request also uses up a number.
  int call = g_counts.read_aec++;
  g_counts.last_param = param;
  auto* req = reinterpret_cast<sensor_aec_request*>(param);
  if (req == nullptr) return 1;
  unsigned i = static_cast<unsigned>(call) % 8;
  sensor_aec_reg_table* t = g_aec.tables[i];
  for (int k = 0; k < 4; ++k) t[k] = {g_aec.pairs[k], 1};
  // Has to follow the loop, which would otherwise put the single pair back into the fourth table.
  if (req->a == kAecLongListA) t[3] = {&g_aec.long_list[0][0], 62};
  sensor_aec_info& info = g_aec.info[i];
  // The request's values are cut to 16 bits: 0x12345 would be stored as 0x2345.
  info.words[0] = static_cast<uint16_t>(req->b);
  info.words[1] = static_cast<uint16_t>(req->c);
  info.words[2] = static_cast<uint16_t>(req->d);
  for (int k = 0; k < 4; ++k) info.tables[k] = &t[k];
  // The caller receives a pointer into the static ring and must not free it.
  req->aec_info = &info;
  return 0;
}

// Any nonzero value powers on. The off path undoes the on path in reverse: reset low, power-down
// asserted, clock stopped, then the supplies from dvdd back to iovdd. Results of the device calls
// are not looked at, so this returns 0 in either case.
int power(void* handle, uint32_t on) {
  g_counts.power++;
  g_counts.add(on ? 'P' : 'p');
  cmr_handle h = hw(handle);
  if (on) {
    // Power-down is held while the supplies and the clock come up, and released before reset goes
    // high.
    hw_sensor_power_down(h, 1);
    hw_sensor_set_iovdd_val(h, 1800);
    hw_sensor_set_avdd_val(h, 2800);
    hw_sensor_set_dvdd_val(h, 1100);
    hw_sensor_set_mclk(h, 24);
    hw_sensor_power_down(h, 0);
    hw_sensor_set_reset_level(h, 1);
  } else {
    hw_sensor_set_reset_level(h, 0);
    hw_sensor_power_down(h, 1);
    hw_sensor_set_mclk(h, 0);
    hw_sensor_set_dvdd_val(h, 0);
    hw_sensor_set_avdd_val(h, 0);
    hw_sensor_set_iovdd_val(h, 0);
  }
  return 0;
}

[[maybe_unused]] int identify(void* handle, uint32_t) {
  g_counts.identify++;
  g_counts.add('I');
  cmr_handle h = hw(handle);
  // The low id register is read only if the high one matched, so a wrong chip costs a single read.
  return hw_sensor_read_reg(h, kIdHigh) == kIdHighValue && hw_sensor_read_reg(h, kIdLow) == kIdLowValue ? 0 : -1;
}

int stream_on(void* handle, uint32_t param) {
  g_counts.stream_on++;
  // Records the value held in the driver context, not the param argument, so tests see what the
  // library stored there before streaming began.
  g_counts.stream_param = static_cast<sensor_ic_drv_cxt*>(handle)->stream_param;
  g_counts.add('S');
  (void)param;
  return hw_sensor_write_reg(hw(handle), kStreamReg, 1);
}

int stream_off(void* handle, uint32_t) {
  g_counts.stream_off++;
  g_counts.add('s');
  return hw_sensor_write_reg(hw(handle), kStreamReg, 0);
}

// Dispatches on cmd->cmd. For the information commands, param must point at a writable structure
// of the matching type. A null command is counted but leaves last_control alone; an unknown one is
// recorded and then answered with -1.
int control(void* handle, sensor_ctrl_cmd* cmd) {
  g_counts.control++;
  if (cmd == nullptr) return -1;
  g_counts.last_control = cmd->cmd;
  switch (cmd->cmd) {
    case SENSOR_CTRL_GET_EXT_INFO: {
      auto* info = static_cast<sensor_ex_info*>(cmd->param);
      const float fov[4] = {TEST_FOV};
      for (int i = 0; i < 4; ++i) info->fov_info[i] = fov[i];
      return 0;
    }
    case SENSOR_CTRL_GET_4IN1_INFO: {
      auto* info = static_cast<sensor_4in1_info*>(cmd->param);
#ifdef TEST_SENSOR_RAW
      info->is_4in1_supported = chip_byte(handle, 0x3f00);
      info->word1 = chip_byte(handle, 0x3f01);
      info->word2 = chip_byte(handle, 0x3f02);
#endif
#ifdef TEST_4IN1
      // Comes after the chip reads so that the fixed support word wins; word1 and word2 still come
      // from the chip in a raw build.
      info->is_4in1_supported = 1;
#endif
      (void)info;
      (void)handle;
      return 0;
    }
    case SENSOR_CTRL_GET_PDAF_INFO: {
      auto* info = static_cast<sensor_pdaf_info*>(cmd->param);
#ifdef TEST_SENSOR_RAW
      // The count is whatever the chip reports, 0 to 255, while each pattern array has 80 points.
      info->pattern_count = static_cast<uint16_t>(chip_byte(handle, 0x3f10));
#endif
      info->word0 = 0x1234;
      info->word2 = 0x5678;
      info->word28 = 0xdeadbeef;
      info->word32 = 0x1ff;
      info->word34 = 0x210;
      info->pattern_a = g_pdaf.a;
      info->pattern_b = g_pdaf.b;
      info->pattern_c = g_pdaf.c;
      return 0;
    }
    case SENSOR_CTRL_PARSE_EBD:
    case SENSOR_CTRL_3DNR_THRESHOLD: g_counts.last_param = reinterpret_cast<uintptr_t>(cmd->param); return 0;
    // Hands out the address of the live counters, not a snapshot, so the pointer is good only
    // while this library stays loaded.
    case kTestCountsCmd: *static_cast<test_plugin_counts**>(cmd->param) = &g_counts; return 0;
    case SENSOR_CTRL_GET_RAW_INFO:
      if (cmd->param == nullptr) return -1;
      // Counted only after the null check, so raw_info equals the number of vendor ids taken.
      g_counts.raw_info++;
      g_counts.vendor_id = *static_cast<const uint8_t*>(cmd->param);
      return 0;
    case SENSOR_CTRL_OTP_DATA:
      g_counts.otp_data++;
      // Keeps the pointer for comparison only; the OTP bytes are not read here.
      g_counts.otp_raw = cmd->param;
      return 0;
    default: return -1;
  }
}

// Each function is stored under the common sensor_op type and has to be cast back to its real
// signature before a call. Slots not set here stay null, which is how the YUV build shows that it
// has no identify operation.
sensor_ic_ops g_ops = [] {
  sensor_ic_ops ops{};
  ops.ops[SENSOR_OP_CREATE] = reinterpret_cast<sensor_op>(&create);
  ops.ops[SENSOR_OP_DELETE] = reinterpret_cast<sensor_op>(&destroy);
  ops.ops[SENSOR_OP_GET_DATA] = reinterpret_cast<sensor_op>(&get_data);
  ops.ops[SENSOR_OP_POWER] = reinterpret_cast<sensor_op>(&power);
  ops.ops[SENSOR_OP_EX_WRITE_EXP] = reinterpret_cast<sensor_op>(&ex_write_exposure);
  ops.ops[SENSOR_OP_WRITE_GAIN] = reinterpret_cast<sensor_op>(&write_gain);
  ops.ops[SENSOR_OP_WRITE_AE] = reinterpret_cast<sensor_op>(&write_ae);
  ops.ops[SENSOR_OP_READ_AEC] = reinterpret_cast<sensor_op>(&read_aec);
#ifdef TEST_SENSOR_RAW
  ops.ops[SENSOR_OP_IDENTIFY] = reinterpret_cast<sensor_op>(&identify);
#endif
  ops.ops[SENSOR_OP_STREAM_ON] = reinterpret_cast<sensor_op>(&stream_on);
  ops.ops[SENSOR_OP_STREAM_OFF] = reinterpret_cast<sensor_op>(&stream_off);
  ops.ops[SENSOR_OP_CONTROL] = reinterpret_cast<sensor_op>(&control);
  return ops;
}();

sensor_module_entry make_module() {
  sensor_module_entry m{};
  m.module_id = TEST_MODULE_ID;
  m.major_i2c_addr = TEST_MAJOR_ADDR;
  m.minor_i2c_addr = TEST_MINOR_ADDR;
  // Bit 5 plus 0x02 gives 0x22.
  m.i2c_config = (1u << 5) | 0x02;
  return m;
}

sensor_module_entry g_modules[1] = {make_module()};

sensor_info g_info = [] {
  sensor_info info{};
  info.source_width = kWidth;
  info.source_height = kHeight;
  info.name = TEST_SENSOR_NAME;
  info.image_format = kImageFormat;
  info.sns_ops = &g_ops;
  info.module_info_tab = g_modules;
  info.module_num = 1;
#ifdef TEST_VERSION
  info.version = TEST_VERSION;
#else
  // Joins two adjacent string literals, so TEST_SENSOR_NAME must be a literal itself: "abc" would
  // give "abc-1".
  info.version = TEST_SENSOR_NAME "-1";
#endif
  return info;
}();

}  // namespace

// Returns the same static record on every call; the caller does not own it.
extern "C" __attribute__((visibility("default"))) sensor_info* sensor_ic_open_lib(void) {
  g_counts.open_lib++;
  return &g_info;
}
