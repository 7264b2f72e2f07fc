// Plug-ins loaded by bare file name through the loader's search path, and the
// records and operation slots they hand over.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "platform/camera/include/camera_common/sensor_sim.h"
#include "camera_sensor/include/camera_sensor/sensor_plugin.h"
#include "camera_sensor/sim/plugins/test_plugin.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace {

// Loads sensor plug-ins with dlopen, resolves the entry point sensor_ic_open_lib and checks what
// comes back. The entry returns a sensor_info, whose sns_ops table holds untyped slots that are
// cast to their real signature before each call. The create slot yields the instance that the
// other slots take as first argument, so it runs first and delete last. Records and counters live
// inside the plug-in, so they are read before dlclose. The assertions below pin sizes and offsets,
// because both sides of the library boundary must agree on them.
static_assert(sizeof(sensor_info) == 128 && offsetof(sensor_info, exported) == 4 &&
                  offsetof(sensor_info, source_width) == 40 && offsetof(sensor_info, name) == 48 &&
                  offsetof(sensor_info, image_format) == 56 && offsetof(sensor_info, sns_ops) == 64 &&
                  offsetof(sensor_info, tuning_ptr) == 72 && offsetof(sensor_info, video_tab) == 80 &&
                  offsetof(sensor_info, exported_word) == 88 && offsetof(sensor_info, module_info_tab) == 96 &&
                  offsetof(sensor_info, module_num) == 104 && offsetof(sensor_info, version) == 112 &&
                  offsetof(sensor_info, focus_enable) == 120,
              "sensor information record");
static_assert(sizeof(sensor_module_entry) == 112 && offsetof(sensor_module_entry, major_i2c_addr) == 8 &&
                  offsetof(sensor_module_entry, i2c_config) == 10,
              "module entry");
// Each slot is one 8-byte pointer, so 102 operations make 816 bytes; a slot added or dropped
// shifts the size and stops the build.
static_assert(sizeof(sensor_ic_ops) == 102 * 8 && sizeof(vcm_drv_entry) == 7 * 8 && sizeof(otp_drv_entry) == 20 * 8,
              "operation tables");
static_assert(sizeof(sensor_ctrl_cmd) == 16 && sizeof(sensor_otp_cmd) == 16 && offsetof(sensor_otp_cmd, data) == 8,
              "command records");

// The leading slash anchors the match at the start of a file name, so a library whose name merely
// ends in file_name does not count.
bool mapped(const std::string& file_name) {
  return testing_support::read_file("/proc/self/maps").find("/" + file_name) != std::string::npos;
}

TEST(PluginInterface, EntryIsFoundOrTheLibraryLeaves) {
  struct {
    const char* file;
    bool opens;
    bool has_entry;
    bool gives_info;
  } cases[] = {{"libsensor_testraw.so", true, true, true},
               {"libsensor_noentry.so", true, false, false},
               {"libsensor_nullentry.so", true, true, false},
               {"libsensor_absent.so", false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    void* lib = dlopen(c.file, RTLD_NOW | RTLD_LOCAL);
    ASSERT_EQ(c.opens, lib != nullptr) << dlerror();
    // The absent library has no handle to look up or close, so its case ends here.
    if (lib == nullptr) continue;
    auto entry = reinterpret_cast<sensor_ic_open_lib_fn>(dlsym(lib, "sensor_ic_open_lib"));
    EXPECT_EQ(c.has_entry, entry != nullptr);
    // The null check comes first because the library without an entry must not be called; the
    // null-entry library is called and returns no record.
    EXPECT_EQ(c.gives_info, entry != nullptr && entry() != nullptr);
    EXPECT_EQ(0, dlclose(lib));
    // The mapping goes only when the last reference is dropped, so this also shows that nothing
    // else still holds the library.
    EXPECT_FALSE(mapped(c.file));
  }
}

TEST(PluginInterface, RawSensorRecordAndSlots) {
  void* lib = dlopen("libsensor_testraw.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  auto entry = reinterpret_cast<sensor_ic_open_lib_fn>(dlsym(lib, "sensor_ic_open_lib"));
  ASSERT_NE(nullptr, entry);
  sensor_info* info = entry();
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(4000, info->source_width);
  EXPECT_EQ(3000, info->source_height);
  EXPECT_EQ(4u, info->image_format);
  EXPECT_STREQ("testraw", info->name);
  ASSERT_EQ(1u, info->module_num);
  EXPECT_EQ(0x20, info->module_info_tab[0].major_i2c_addr);
  EXPECT_EQ(0x36, info->module_info_tab[0].minor_i2c_addr);
  sensor_op* ops = info->sns_ops->ops;
  EXPECT_NE(nullptr, ops[SENSOR_OP_GET_DATA]);
  // The plug-in fills only the slots it supports; the rest stay null from value initialization, so
  // a caller has to test a slot before calling it.
  EXPECT_EQ(nullptr, ops[5]);

  sensor_ic_drv_init_para init{};
  init.sensor_id = 0;
  init.module_id = 0x210;
  void* instance = nullptr;
  ASSERT_EQ(0, reinterpret_cast<sensor_op_create>(ops[SENSOR_OP_CREATE])(&init, &instance));
  ASSERT_NE(nullptr, instance);
  test_plugin_counts* counts = nullptr;
  // param carries the address of the local pointer, which the plug-in overwrites with the address
  // of its own counters.
  sensor_ctrl_cmd cmd{kTestCountsCmd, &counts};
  ASSERT_EQ(0, reinterpret_cast<sensor_op_control>(ops[SENSOR_OP_CONTROL])(instance, &cmd));
  ASSERT_NE(nullptr, counts);
  // Exactly one, since the counters sit in the library's data and start from zero on a fresh load.
  EXPECT_EQ(1, counts->create.load());
  sensor_ctrl_cmd raw{SENSOR_CTRL_GET_RAW_INFO, nullptr};
  // The plug-in refuses this command but notes its number first, which the next check relies on.
  EXPECT_NE(0, reinterpret_cast<sensor_op_control>(ops[SENSOR_OP_CONTROL])(instance, &raw));
  EXPECT_EQ(uint32_t{SENSOR_CTRL_GET_RAW_INFO}, counts->last_control.load());
  EXPECT_EQ(0, reinterpret_cast<sensor_op_delete>(ops[SENSOR_OP_DELETE])(instance, nullptr));
  // The counters belong to the library, not the instance, so they can still be read after delete.
  EXPECT_EQ(1, counts->destroy.load());
  EXPECT_EQ(0, dlclose(lib));
}

// The raw sensor's own operations on the simulated device: power, identify by
// its two id registers, and the streaming register.
TEST(PluginInterface, RawSensorDrivesTheDevice) {
  // The second board differs only in the low id register; the third has the right ids but sits at
  // 0x36, while the test selects the major address 0x20.
  struct {
    const char* board;
    bool identified;
  } cases[] = {{"chip 0 0x20 0x300A=0x56 0x300B=0x40\n", true},
               {"chip 0 0x20 0x300A=0x56 0x300B=0x41\n", false},
               {"chip 0 0x36 0x300A=0x56 0x300B=0x40\n", false}};
  testing_support::TempDir root;
  testing_support::ScopedEnv env{"DEVICE_ROOT", root.path()};
  ASSERT_TRUE(testing_support::make_dirs(root / "dev"));
  sensor_sim::skip_pauses(true);
  void* lib = dlopen("libsensor_testraw.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  sensor_info* info = reinterpret_cast<sensor_ic_open_lib_fn>(dlsym(lib, "sensor_ic_open_lib"))();
  sensor_op* ops = info->sns_ops->ops;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    sensor_sim::reset();
    ASSERT_TRUE(sensor_sim::write_board(c.board));
    hw_drv_init_para para{0, nullptr};
    cmr_handle hw = nullptr;
    ASSERT_GE(hw_sensor_drv_create(&para, &hw), 0);
    sensor_ic_drv_init_para init{};
    // The plug-in's operations fetch this handle back from the instance for their device calls, so
    // it must outlive the instance.
    init.hw_handle = hw;
    init.module_id = info->module_info_tab[0].module_id;
    void* instance = nullptr;
    ASSERT_EQ(0, reinterpret_cast<sensor_op_create>(ops[SENSOR_OP_CREATE])(&init, &instance));
    EXPECT_EQ(0, reinterpret_cast<sensor_op_u32>(ops[SENSOR_OP_POWER])(instance, 1));
    // The plug-in's identify does not select an address itself, so it has to be set before the id
    // registers are read.
    EXPECT_EQ(0, hw_sensor_i2c_set_addr(hw, info->module_info_tab[0].major_i2c_addr));
    EXPECT_EQ(c.identified, reinterpret_cast<sensor_op_u32>(ops[SENSOR_OP_IDENTIFY])(instance, 0) == 0);
    if (c.identified) {
      // Drops the power-up and id traffic, so that the transcript holds just the streaming write.
      sensor_sim::reset();
      EXPECT_EQ(0, reinterpret_cast<sensor_op_u32>(ops[SENSOR_OP_STREAM_ON])(instance, 0));
      std::vector<sensor_sim::Command> sent = sensor_sim::transcript();
      ASSERT_EQ(1u, sent.size());
      // Transcript fields are decimal text: register 0x0100 reads as 256.
      EXPECT_EQ("256", sent[0].fields["addr"]);
      EXPECT_EQ("1", sent[0].fields["value"]);
    }
    // Power-off and release run for unidentified sensors too, with the instance deleted before the
    // device handle it uses.
    EXPECT_EQ(0, reinterpret_cast<sensor_op_u32>(ops[SENSOR_OP_POWER])(instance, 0));
    EXPECT_EQ(0, reinterpret_cast<sensor_op_delete>(ops[SENSOR_OP_DELETE])(instance, nullptr));
    hw_sensor_drv_delete(hw);
    EXPECT_EQ(0, sensor_sim::open_descriptors());
  }
  sensor_sim::skip_pauses(false);
  EXPECT_EQ(0, dlclose(lib));
}

}  // namespace
