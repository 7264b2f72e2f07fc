// Run mode and configuration choice of the daemon's entry.
#include "modem_log/src/startup/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/log_capture.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// No /proc/cmdline at all, so that opening it fails.
constexpr const char* kMissing = nullptr;
// Stands for a directory in place of the file: it can be opened, but reading it fails, which
// reaches the second error message. It is recognised by its address, not its text, so the cases
// must use this very array.
constexpr const char kDirectory[] = "<directory>";

TEST(RunMode, FromBootModeAndKernelCommandLine) {
  struct Case {
    const char* boot_mode;
    const char* cmdline;  // kMissing, kDirectory or the text
    int ret;
    SystemRunMode mode;
    const char* message;
  } cases[] = {
      {"factorytest", kMissing, 0, SRM_FACTORY_TEST, nullptr},
      {"recovery", kMissing, 0, SRM_RECOVERY, nullptr},
      {"cali", kMissing, 0, SRM_CALIBRATION, nullptr},
      {"charger", kMissing, 0, SRM_CHARGER, nullptr},
      // The whole value must match; then the command line decides.
      {"factorytest1", "console=ttyS1\n", 0, SRM_NORMAL, nullptr},
      {"normal", "console=ttyS1 androidboot.mode=autotest quiet\n", 0, SRM_AUTOTEST, nullptr},
      {"", "androidboot.mode=autotest", 0, SRM_AUTOTEST, nullptr},
      {"normal", "androidboot.mode=autotestx\n", 0, SRM_NORMAL, nullptr},
      // Only the first token with a value counts.
      {"normal", "androidboot.mode=normal androidboot.mode=autotest\n", 0, SRM_NORMAL, nullptr},
      {"normal", "androidboot.mode= androidboot.mode=autotest\n", 0, SRM_AUTOTEST, nullptr},
      {"normal", "", 0, SRM_NORMAL, nullptr},
      {"normal", kMissing, -1, SRM_NORMAL, "get_sys_run_mode: can't open /proc/cmdline"},
      {"normal", kDirectory, -1, SRM_NORMAL, "get_sys_run_mode: error when reading /proc/cmdline"},
  };
  for (const Case& c : cases) {
    // A null pointer must not be turned into a string, hence the substitute text.
    SCOPED_TRACE(std::string(c.boot_mode) + " / " + (c.cmdline ? c.cmdline : "<missing>"));
    // A new root for each case, so no command line of an earlier case is left to be read.
    TempDir root;
    ScopedEnv root_env("DEVICE_ROOT", root.path());
    ScopedEnv props_env("DEVICE_PROPERTIES", root / "properties");
    write_file(root / "properties", std::string("ro.bootmode=") + c.boot_mode + "\n");
    testing_support::make_dirs(root / "proc");
    if (c.cmdline == kDirectory) testing_support::make_dirs(root / "/proc/cmdline");
    else if (c.cmdline) write_file(root / "/proc/cmdline", c.cmdline);

    platform::LogCapture log;
    // Starts with a value that the command line cases do not expect, so a call that returns 0
    // without setting the mode is noticed there.
    SystemRunMode mode = SRM_RECOVERY;
    EXPECT_EQ(get_sys_run_mode(mode), c.ret);
    // After a failure only the return value and the message are checked, not the mode.
    if (!c.ret) {
      EXPECT_EQ(mode, c.mode);
    }
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message));
    }
  }
}

TEST(RunMode, ConfigurationFileNames) {
  EXPECT_STREQ(config_file_name(SRM_NORMAL), "drav_modem.conf");
  EXPECT_STREQ(config_file_name(SRM_AUTOTEST), "drav_modem_autotest.conf");
  EXPECT_STREQ(config_file_name(SRM_CALIBRATION), "drav_modem_cali.conf");
  EXPECT_STREQ(config_file_name(SRM_FACTORY_TEST), "drav_modem_factory.conf");
}

// The folder under the device root is all that decides here; nothing is really mounted. Asking
// twice in one process also shows that the first answer is not remembered.
TEST(RunMode, DataPartitionIsMountedWhenTheFolderIsThere) {
  TempDir root;
  ScopedEnv root_env("DEVICE_ROOT", root.path());
  EXPECT_FALSE(is_data_mounted());
  testing_support::make_dirs(root / "/data/vendor/local/dravmodem");
  EXPECT_TRUE(is_data_mounted());
}

}  // namespace
