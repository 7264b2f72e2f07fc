// The host adapter's state files under the device root.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <tolvd_adapt.h>
#include <unistd.h>

#include <string>

#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::read_file;
using testing_support::write_file;

// Checks the adapter calls against the state files they keep, reading and writing those files
// directly. DEVICE_ROOT points at a fresh temporary folder, so each test starts with nothing
// stored; dir must be declared before root, whose initialiser reads its path.
class AdaptTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  testing_support::ScopedEnv root{"DEVICE_ROOT", dir.path()};
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  std::string state(const std::string& name) { return dir / ("/data/vendor/tolvd_adapt/" + name); }
};

TEST_F(AdaptTest, LogDestinationsAreKeptInFiles) {
  char dest[8] = "x";
  // A destination never stored is a success with empty text, so the "x" must be overwritten.
  EXPECT_EQ(sys_getlogdest("1", dest, sizeof(dest)), 0);
  EXPECT_STREQ(dest, "");  // never stored
  EXPECT_EQ(sys_setlogdest("1", "2"), 0);
  EXPECT_EQ(sys_setlogdest("2", "0"), 0);
  EXPECT_EQ(read_file(state("logdest_1")), "2");
  EXPECT_EQ(sys_getlogdest("1", dest, sizeof(dest)), 0);
  EXPECT_STREQ(dest, "2");
  EXPECT_EQ(sys_getlogdest("2", dest, sizeof(dest)), 0);
  EXPECT_STREQ(dest, "0");
  EXPECT_EQ(sys_getlogdest("3", dest, sizeof(dest)), -1);
  EXPECT_EQ(sys_setlogdest("3", "1"), -1);
  // A test may write the file by hand, with a line end.
  ASSERT_TRUE(write_file(state("logdest_2"), "1\n"));
  // The line end is stripped from the result.
  EXPECT_EQ(sys_getlogdest("2", dest, sizeof(dest)), 0);
  EXPECT_STREQ(dest, "1");
}

TEST_F(AdaptTest, UsbConfigurationIsReadAfresh) {
  char conf[64];
  EXPECT_EQ(usb_getConf(conf, sizeof(conf)), 0);
  EXPECT_STREQ(conf, ",gser");
  ASSERT_TRUE(write_file(state("usb_conf"), ",gser,adb\n"));
  EXPECT_EQ(usb_getConf(conf, sizeof(conf)), 0);
  EXPECT_STREQ(conf, ",gser,adb");
  // An empty file differs from an absent one: it gives empty text, not the default.
  ASSERT_TRUE(write_file(state("usb_conf"), ""));
  EXPECT_EQ(usb_getConf(conf, sizeof(conf)), 0);
  EXPECT_STREQ(conf, "");
  char small[4];
  ASSERT_TRUE(write_file(state("usb_conf"), ",gser"));
  // ",gser" needs 6 bytes with its NUL. The call fails with 4, yet leaves the cut text terminated
  // in the buffer.
  EXPECT_EQ(usb_getConf(small, sizeof(small)), -1);
  EXPECT_STREQ(small, ",gs");
}

TEST_F(AdaptTest, RestartsAndVserAreCounted) {
  EXPECT_EQ(sys_restart_self(), 0);
  EXPECT_EQ(sys_restart_self(), 0);
  EXPECT_EQ(read_file(state("restart_count")), "2");
  EXPECT_EQ(usb_vser_enable(0), 0);
  EXPECT_EQ(read_file(state("vser_enable")), "0");
  // Both calls run on this thread, so the ids must match.
  EXPECT_EQ(sys_gettid(), static_cast<int>(syscall(SYS_gettid)));
}

TEST_F(AdaptTest, PathGettersListedInNoPathReportNone) {
  // Paths come back as the phone names them, without the device root in front.
  EXPECT_STREQ(getChargeStopPath(), "/data/vendor/tolvd_adapt/charge_stop");
  EXPECT_STREQ(usb_getMaxSpeedPath(), "/data/vendor/tolvd_adapt/max_speed");
  EXPECT_STREQ(usb_getStatePath(), "/data/vendor/tolvd_adapt/usb_state");
  // Function names, one a line, in any order. The getters already returned paths above, so this
  // also shows that the file is looked at again on later calls.
  ASSERT_TRUE(write_file(state("no_path"), "usb_getStatePath\ngetChargeStopPath\n"));
  EXPECT_EQ(getChargeStopPath(), nullptr);
  EXPECT_NE(usb_getMaxSpeedPath(), nullptr);
  EXPECT_EQ(usb_getStatePath(), nullptr);
}

}  // namespace
