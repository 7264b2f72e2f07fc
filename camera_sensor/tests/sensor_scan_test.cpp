// The hardware scan over fixture device roots: plug-ins loaded by name or
// refused, identification on the major and minor addresses, the physical and
// logical tables. Each test runs in a process of its own (one scan each).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"
#include "camera_sensor/tests/support/sensor_fixture.h"
#include "platform/log_capture.h"
#include "platform/testing/scoped_env.h"

namespace {

using camera_test::copy_fixture;

class Scan : public testing::Test {
 protected:
  void SetUp() override { sensor_sim::skip_pauses(true); }
  void TearDown() override { sensor_sim::skip_pauses(false); }
  testing_support::TempDir root_;
  testing_support::ScopedEnv env_{"DEVICE_ROOT", root_.path()};
  platform::LogCapture log_;
};

TEST_F(Scan, MainFixtureFillsThePhysicalTable) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("main", root_.path()));
  EXPECT_EQ(5u, sensorGetPhysicalSnsNum());  // slots 0 to 4; slot 7 has no place
  EXPECT_TRUE(log_.contains("hal_err slot_id 7 has no place"));
  struct Row {
    int slot;
    const char* name;
    unsigned facing, orientation, format, width, height, module_id, focus, pdaf, sensor_type;
  } rows[] = {
      {0, "testraw", 0, 90, 4, 4000, 3000, 0x210, 1, 1, 0},
      {1, "testyuv", 1, 270, 0, 640, 480, 0x100, 0, 0, 2},
      {2, "testraw2", 0, 90, 4, 4000, 3000, 0x300, 1, 1, 1},  // ultra-wide: back, 90 whatever the XML says
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const phy_sensor_info* phy = sensorGetPhysicalSnsInfo(r.slot);
    ASSERT_NE(nullptr, phy);
    EXPECT_EQ(r.slot, phy->phy_id);
    EXPECT_EQ(r.slot, phy->slot_id);
    EXPECT_STREQ(r.name, phy->sensor_name);
    EXPECT_EQ(r.facing, phy->facing);
    EXPECT_EQ(r.orientation, phy->orientation);
    EXPECT_EQ(r.format, phy->image_format);
    EXPECT_EQ(r.width, phy->source_width);
    EXPECT_EQ(r.height, phy->source_height);
    EXPECT_EQ(r.module_id, phy->module_id);
    EXPECT_EQ(r.focus, phy->focus_supported);
    EXPECT_EQ(r.pdaf, phy->pdaf_supported);
    EXPECT_EQ(r.sensor_type, phy->sensor_type);
  }
  EXPECT_EQ(100u, sensorGetPhysicalSnsInfo(0)->resource_cost);
  for (int slot : {3, 4, 5}) {
    EXPECT_EQ(255, sensorGetPhysicalSnsInfo(slot)->slot_id) << slot;
    EXPECT_EQ(255, sensorGetPhysicalSnsInfo(slot)->phy_id) << slot;
  }
  EXPECT_EQ(nullptr, sensorGetPhysicalSnsInfo(6));
  EXPECT_EQ(nullptr, sensorGetLogicalSnsInfo(10));
  EXPECT_EQ(8u, sensorGetLogicalSnsNum());  // and the three shipped groups on the front sensor
  for (int i = 0; i < 5; ++i) {
    const logical_sensor_info* logical = sensorGetLogicalSnsInfo(i);
    EXPECT_EQ(i <= 2 ? i : 255, logical->logical_id);
    EXPECT_EQ(255, logical->multi_camera_id);
    EXPECT_EQ(1u, logical->member_num);
  }
  // A second query does not scan again.
  log_.clear();
  EXPECT_EQ(5u, sensorGetPhysicalSnsNum());
  EXPECT_TRUE(log_.contains("driver has scaned physical number 5 logical_number 8"));
}

// Every way a sensor library can fail leaves its slot unidentified, the
// library unloaded, and the scan going on.
TEST_F(Scan, LoadFailuresAreLoggedAndUnloaded) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("main", root_.path()));
  ASSERT_EQ(5u, sensorGetPhysicalSnsNum());
  struct {
    const char* line;
    size_t count;
  } lines[] = {
      {"hal_err sensor lib handle failed", 1},             // absent (slot 0's first candidate)
      {"hal_err sensor ic open lib function failed", 1},   // noentry
      {"hal_err load sensor_info_ptr failed", 1},          // nullentry
      {"hal_err sensor plug-in name \"../x/nullentry\" refused", 1},
      {"hal_err sensor drv load library failed", 4},
      {"hal_err vcm lib handle failed", 0},
  };
  for (const auto& l : lines) EXPECT_EQ(l.count, log_.count(l.line)) << l.line;
  for (const char* file : {"libsensor_noentry.so", "libsensor_nullentry.so"})
    EXPECT_FALSE(camera_test::mapped(file)) << file;
  for (const char* file : {"libsensor_testraw.so", "libvcm_testvcm.so", "libotp_testotp.so", "libparam_testparam.so"})
    EXPECT_TRUE(camera_test::mapped(file)) << file;
  // The focus motor without a create operation is still the module's.
  EXPECT_TRUE(camera_test::mapped("libvcm_nocreate.so"));
}

TEST_F(Scan, IdentificationOnTheDevice) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("main", root_.path()));
  ASSERT_EQ(5u, sensorGetPhysicalSnsNum());

  // The YUV sensor has no identify operation: no I2C command on its slot.
  for (const auto& c : camera_test::slot_commands(1))
    EXPECT_TRUE(c.nr != 10 && c.nr != 11 && c.nr != 19 && c.nr != 20) << "nr " << c.nr;

  // The second raw sensor answers on its minor address only: power off,
  // address minor, power on, identify.
  std::vector<sensor_sim::Command> slot2 = camera_test::slot_commands(2);
  std::string seen;
  for (const auto& c : slot2) {
    if (c.nr == 10) seen += "A" + c.fields.at("addr") + " ";
    if (c.nr == 9) seen += c.num("level") ? "R1 " : "R0 ";
    if (c.nr == 11) seen += "I ";
  }
  EXPECT_EQ(0u, seen.find("A33 R1 I R0 A55 R1 I I ")) << seen;
  test_plugin_counts* counts = camera_test::sensor_counts("libsensor_testraw2.so");
  ASSERT_NE(nullptr, counts);
  EXPECT_EQ(0u, counts->event_text().find("CPIpPI")) << counts->event_text();

  // The identified raw sensor's OTP was read, parsed and calibrated once.
  test_otp_counts* otp = camera_test::otp_counts();
  ASSERT_NE(nullptr, otp);
  EXPECT_EQ(1, otp->read.load());
  EXPECT_EQ(1, otp->calibration.load());
  EXPECT_EQ(otp->create.load(), otp->destroy.load());
  EXPECT_EQ(7u, otp->vendor_id.load());
  test_vcm_counts* vcm = camera_test::vcm_counts();
  ASSERT_NE(nullptr, vcm);
  EXPECT_EQ(1, vcm->create.load());
  EXPECT_EQ(1, vcm->destroy.load());
  // Nothing stays open after the scan.
  EXPECT_EQ(0, sensor_sim::open_descriptors());
}

TEST_F(Scan, MissingConfigurationScansAgainLater) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("gap", root_.path()));
  std::string xml = root_ / "vendor/etc/sensor_config.xml";
  std::string text = testing_support::read_file(xml);
  ASSERT_EQ(0, std::remove(xml.c_str()));
  EXPECT_EQ(0u, sensorGetPhysicalSnsNum());
  EXPECT_TRUE(log_.contains("hal_err sensor_config.xml is not found"));
  ASSERT_TRUE(testing_support::write_file(xml, "<other/>"));
  EXPECT_EQ(0u, sensorGetLogicalSnsNum());
  EXPECT_TRUE(log_.contains("hal_err load sensor_config.xml file failed"));
  ASSERT_TRUE(testing_support::write_file(xml, text));
  EXPECT_EQ(3u, sensorGetPhysicalSnsNum());
}

// Slots 0 and 2 alone: slot 2 stays reachable, slot 1 is an unidentified entry.
TEST_F(Scan, GapInTheSlotsCountsUpToTheHighest) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("gap", root_.path()));
  EXPECT_EQ(3u, sensorGetPhysicalSnsNum());
  EXPECT_EQ(0, sensorGetPhysicalSnsInfo(0)->slot_id);
  EXPECT_EQ(255, sensorGetPhysicalSnsInfo(1)->slot_id);
  EXPECT_EQ(2, sensorGetPhysicalSnsInfo(2)->slot_id);
  EXPECT_EQ(6u, sensorGetLogicalSnsNum());
  EXPECT_EQ(2, sensorGetLogicalSnsInfo(2)->member_phy_id[0]);
}

TEST_F(Scan, TwoFirstQueriesScanOnce) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("gap", root_.path()));
  uint32_t counts[2] = {};
  std::thread a([&] { counts[0] = sensorGetPhysicalSnsNum(); });
  std::thread b([&] { counts[1] = sensorGetLogicalSnsNum(); });
  a.join();
  b.join();
  EXPECT_EQ(3u, counts[0]);
  EXPECT_EQ(6u, counts[1]);
  EXPECT_EQ(1u, log_.count("module_cfg_num 2"));
}

}  // namespace
