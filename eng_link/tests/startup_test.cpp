// Boot mode and the wait for the modem.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "eng_link/dev.h"
#include "eng_link/startup.h"
#include "eng_link/tests/port_harness.h"
#include "platform/log_capture.h"

namespace {

using testing_support::ScopedEnv;

// A mode word on the kernel command line wins over the USB configuration, which counts only when
// no such word is found. The last word wins, so "autotest" followed by "cali" gives "cali". The
// key and the value must both match whole: "calibration" and "xandroidboot.mode=cali" are passed
// over, and those rows end with the mode that their USB configuration gives.
TEST(BootModeTest, CommandLineWordsThenUsbConfiguration) {
  struct Row {
    std::optional<std::string> cmdline;
    std::optional<std::string> usb_conf;
    const char* mode;
  };
  const Row rows[] = {
      {"x androidboot.mode=autotest androidboot.mode=cali", std::nullopt, "cali"},
      {"androidboot.mode=autotest quiet", std::nullopt, "autotest"},
      {"console=ttyS0\tandroidboot.mode=factorytest\n", std::nullopt, "factorytest"},
      {"androidboot.mode=calibration", std::string(",GSER"), "normal"},
      {"xandroidboot.mode=cali", std::string(",gser,adb"), "normal_lite"},
      {std::nullopt, std::string(",gser,adb"), "normal_lite"},
      {std::nullopt, std::nullopt, "normal"},
      {"console=ttyS0", std::string(",gser\n"), "normal"},
      {"", std::string(""), "normal_lite"},
  };
  for (const Row& r : rows) {
    // A new folder for each row, so that a file written for one row cannot decide the next.
    testing_support::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ScopedEnv root("DEVICE_ROOT", dir.path());
    // A nullopt leaves the file out altogether, which is a different case from a file without
    // content.
    if (r.cmdline) testing_support::write_file(dir / "/proc/cmdline", *r.cmdline);
    if (r.usb_conf) testing_support::write_file(dir / "/data/vendor/tolvd_adapt/usb_conf", *r.usb_conf);
    EXPECT_EQ(initBootMode(), r.mode) << r.cmdline.value_or("(no file)") << " / " << r.usb_conf.value_or("(none)");
  }
}

class ModemWaitTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialized in the order of
  // their declaration.
  ScopedEnv root{"DEVICE_ROOT", dir.path()};
  platform::LogCapture log;
  CDevMgr devs;
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  // Adds a "cp" device with a single port under the mode "normal" and makes that mode the active
  // one. The wait looks for the port name COM_DIAG, so another name gives a modem without the port
  // it needs.
  void modem(const char* portName) {
    auto cp = std::make_unique<CDev>("cp");
    cp->addPort("normal", new CPort("cp", portName, "COM", "/dev/modem_diag", "DATA_DIAG", "", ""));
    devs.addDev(std::move(cp));
    devs.activeMode("normal");
  }
};

TEST_F(ModemWaitTest, GivesUpAfterItsTries) {
  modem("COM_DIAG");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_modem_alive(&devs, 3), -1);
  // Three tries must take 300 ms or more, 100 ms a try on average. The steady clock keeps a change
  // of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(log.contains("timeout = 3"));
  EXPECT_TRUE(log.contains("path = /dev/modem_diag"));
  EXPECT_TRUE(log.contains("times:0, failed to open tty dev:  /dev/modem_diag, fd = -1"));
}

TEST_F(ModemWaitTest, SucceedsOnceThePortOpens) {
  modem("COM_DIAG");
  // The file is there before the wait starts, so the first try succeeds. It is logged as "times:2"
  // because the counter runs down from 2 to 0 for three tries.
  testing_support::write_file(dir / "/dev/modem_diag", "");
  EXPECT_EQ(wait_for_modem_alive(&devs, 3), 0);
  EXPECT_TRUE(log.contains("times:2, succ open tty dev:  /dev/modem_diag"));
}

TEST_F(ModemWaitTest, NothingToWaitForWithoutModemPort) {
  // The result 0 is also that of a modem found alive; only the log tells the cases apart. The
  // missing device has to be checked first, before modem() adds one.
  EXPECT_EQ(wait_for_modem_alive(&devs, 3), 0);
  EXPECT_TRUE(log.contains("can't find dev: cp"));
  modem("COM_AT");
  EXPECT_EQ(wait_for_modem_alive(&devs, 3), 0);
  EXPECT_TRUE(log.contains("can't find port: COM_DIAG"));
}

}  // namespace
