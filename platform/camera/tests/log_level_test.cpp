// The shared log levels: 4 at load, then taken from the two properties when
// they hold a level 0 to 6.
#include <gtest/gtest.h>

#include <string>

#include <camera_common/camera_common.h>
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace {

struct LevelCase {
  const char* properties;
  int32_t sensor;
  int32_t oem;
};

class LogLevel : public ::testing::TestWithParam<LevelCase> {
 protected:
  void TearDown() override {
    g_sensor_log_level = 4;
    g_oem_log_level = 4;
  }
};

TEST_P(LogLevel, FollowsValidProperties) {
  testing_support::TempDir root;
  std::string props = root / "properties";
  ASSERT_TRUE(testing_support::write_file(props, GetParam().properties));
  testing_support::ScopedEnv env("DEVICE_PROPERTIES", props);
  EXPECT_EQ(0, sensor_init_log_level());
  EXPECT_EQ(GetParam().sensor, g_sensor_log_level);
  EXPECT_EQ(GetParam().oem, g_oem_log_level);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLevel,
    ::testing::Values(
        LevelCase{"", 4, 4},
        LevelCase{"persist.vendor.cam.sensor.log.level=0\npersist.vendor.cam.oem.log.level=6\n", 0, 6},
        LevelCase{"persist.vendor.cam.sensor.log.level=5\n", 5, 4},
        LevelCase{"persist.vendor.cam.sensor.log.level=7\npersist.vendor.cam.oem.log.level=-1\n", 4, 4},
        LevelCase{"persist.vendor.cam.sensor.log.level=2x\npersist.vendor.cam.oem.log.level=\n", 4, 4}));

// Each case restores the load-time values, so this holds in any order.
TEST(LogLevelAtLoad, BothStartAtFour) {
  EXPECT_EQ(4, g_sensor_log_level);
  EXPECT_EQ(4, g_oem_log_level);
}

}  // namespace
