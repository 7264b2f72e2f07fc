// Test support for the scan and the sensor context: fixture device roots,
// a fresh process per test (the scan runs once per process), the test
// plug-ins' counters and the simulated device's transcript.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/camera/include/camera_common/sensor_sim.h"
#include "camera_sensor/include/camera_sensor/sensor_plugin.h"
#include "camera_sensor/sim/plugins/test_plugin.h"
#include "platform/testing/test_support.h"

namespace camera_test {

// True in the process that runs the test's body. Otherwise runs the current
// test alone in a new process of this program and reports its outcome.
inline bool in_fresh_process(std::map<std::string, std::string> env = {}) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const char* mark = std::getenv("CAMERA_TEST_CHILD");
  if (mark != nullptr && name == mark) return true;
  // A program that runs this test alone (as CTest does) is fresh already,
  // unless the test needs settings of its own in the environment.
  if (env.empty() && testing::UnitTest::GetInstance()->test_to_run_count() == 1) return true;
  char self[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  EXPECT_GT(n, 0);
  std::string out;
  env["CAMERA_TEST_CHILD"] = name;
  int rc = testing_support::run({self, "--gtest_filter=" + name}, env, &out, std::chrono::seconds(120));
  EXPECT_EQ(0, rc) << out;
  return false;
}
#define CAMERA_TEST_IN_FRESH_PROCESS(...)                      \
  do {                                                         \
    if (!camera_test::in_fresh_process(__VA_ARGS__)) return;  \
  } while (0)

// A copy of the simulated board sim/boards/NAME as the device root.
inline bool copy_fixture(const std::string& name, const std::string& root) {
  return testing_support::run({"/bin/cp", "-r", std::string(CAMERA_FIXTURES_DIR) + "/" + name + "/.", root}) == 0;
}

// The counters of a loaded test plug-in, through its entry and control slot.
// The test keeps a reference, so the counters outlive the library's unloads.
inline test_plugin_counts* sensor_counts(const char* file) {
  void* lib = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return nullptr;
  auto entry = reinterpret_cast<sensor_ic_open_lib_fn>(dlsym(lib, "sensor_ic_open_lib"));
  test_plugin_counts* counts = nullptr;
  sensor_ctrl_cmd cmd{kTestCountsCmd, &counts};
  if (entry != nullptr)
    reinterpret_cast<sensor_op_control>(entry()->sns_ops->ops[SENSOR_OP_CONTROL])(nullptr, &cmd);
  return counts;
}
template <typename Counts>
Counts* entry_counts(const char* file, const char* symbol) {
  void* lib = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return nullptr;
  auto entry = reinterpret_cast<void* (*)(void)>(dlsym(lib, symbol));
  return entry != nullptr ? reinterpret_cast<Counts*>(static_cast<sensor_op*>(entry())[0]) : nullptr;
}
inline test_vcm_counts* vcm_counts() { return entry_counts<test_vcm_counts>("libvcm_testvcm.so", "vcm_driver_open_lib"); }
inline test_otp_counts* otp_counts() { return entry_counts<test_otp_counts>("libotp_testotp.so", "otp_driver_open_lib"); }

// "NR key=value ..." of each transcript line of one slot (-1: every slot),
// with only the keys named.
inline std::vector<sensor_sim::Command> slot_commands(int slot) {
  std::vector<sensor_sim::Command> out;
  for (auto& c : sensor_sim::transcript())
    if (slot < 0 || c.slot == slot) out.push_back(c);
  return out;
}

inline bool mapped(const std::string& file_name) {
  return testing_support::read_file("/proc/self/maps").find("/" + file_name) != std::string::npos;
}

// The threads this process has now, to tell later which a test started.
inline std::set<pid_t> threads_now() { return testing_support::thread_ids(); }

// The threads started since before that still run: none once a close has
// ended every thread it started. What this guards is a close that leaves a
// thread running. A thread that close told to end but did not join has
// mostly gone by this look too, so this catches that fault only by chance:
// the thread layer's own test (CmrThread.DestroyReturnsAfterTheRunningHandler)
// catches it every time, with a handler that is still running when destroy
// is called.
inline std::vector<pid_t> threads_left_since(const std::set<pid_t>& before) {
  return testing_support::threads_running_beside(before);
}

}  // namespace camera_test
