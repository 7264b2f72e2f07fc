// dravmodem started as a process on a generated device root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "platform/testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::make_dirs;
using testing_support::read_file;
using testing_support::write_file;

// The 30 and 40 of the minidump line come back in the log as int_size:30 and ext_size:40, which is
// how a test sees that this file was parsed.
constexpr const char kConfig[] =
    "storage internal\n"
    "minidump enable internal 30 40\n"
    "stream cp_5mode on 512 1024 20 3 on\n";

// A case that changes one property writes the whole file anew, so it has to repeat the generic
// device name or the daemon idles before it gets to the run mode under test.
constexpr const char kProperties[] = "ro.product.device=generic_x86\nro.bootmode=normal\n";

// A phone for the daemon: generic system image, normal boot, the default
// configuration and the data partition.
struct Phone {
  // Declared before the daemon, the folder is destroyed after it.
  testing_support::TempDir root;
  testing_support::Process daemon;

  // Only lays out the files and starts nothing, so a test can remove or replace some of them
  // before start().
  Phone() {
    write_file(root / "properties", kProperties);
    write_file(root / "/proc/cmdline", "console=ttyS1 androidboot.hardware=x86\n");
    write_file(root / "/vendor/etc/drav_modem.conf", kConfig);
    make_dirs(root / "/data/vendor/local/dravmodem");
  }

  // changes: settings that differ from this phone's own.
  void start(const std::map<std::string, std::string>& changes = {}) {
    std::map<std::string, std::string> env = {
        {"DEVICE_ROOT", root.path()}, {"DEVICE_PROPERTIES", root / "properties"}, {"DEVICE_LOG", root / "log"}};
    // An entry with a name already in the map replaces this phone's own value, as the endless
    // store does with DEVICE_PROPERTIES.
    for (const auto& [name, value] : changes) env[name] = value;
    // A failed assertion here leaves only start(); the test that called it goes on.
    ASSERT_TRUE(daemon.start({DRAVMODEM_PATH}, env, "", root / "stderr"));
  }

  // Reads the whole log afresh on each call and matches any part of it, so a line written long
  // before counts too.
  bool logged(const std::string& text) { return read_file(root / "log").find(text) != std::string::npos; }
  bool wait_for_log(const std::string& text) {
    return testing_support::wait_until([&] { return logged(text); });
  }
  // The exit status, or -1 while the daemon runs on.
  int exit_status(std::chrono::milliseconds within = testing_support::kPatience) {
    int st = daemon.wait(within);
    if (st == -1) return -1;
    // A death by signal is told apart from the daemon's own codes: SIGKILL, number 9, gives 137,
    // while the cases here expect 1 or 3.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

constexpr int kRunning = -1;

TEST(Dravmodem, StartsReadsItsConfigurationAndKeepsRunning) {
  Phone phone;
  phone.start();
  EXPECT_TRUE(phone.wait_for_log("E VUDEDE main: dravmodem start ID="));
  EXPECT_TRUE(phone.wait_for_log("parse_minidump_line: enable:1, internal:1, int_size:30, ext_size:40"));
  EXPECT_EQ(phone.exit_status(500ms), kRunning);
  // Looked for last, after the half second above, so a late parse failure would still be seen.
  EXPECT_FALSE(phone.logged("Fail to parse /vendor"));
}

// Each case changes a fresh phone's files before the start, then expects either an exit status or,
// with kRunning, a daemon that stays up; the message shows that it got there for the right reason.
TEST(Dravmodem, StartUpByRunMode) {
  using Change = std::function<void(Phone&)>;
  struct Case {
    const char* what;
    Change change;
    int status;
    const char* message;
  } cases[] = {
      {"no default configuration", [](Phone& p) { unlink((p.root / "/vendor/etc/drav_modem.conf").c_str()); }, 1,
       "read_config: Fail to parse /vendor/etc/drav_modem.conf"},
      {"no kernel command line", [](Phone& p) { unlink((p.root / "/proc/cmdline").c_str()); }, 3,
       "main: can not get system run mode"},
      {"unreadable kernel command line",
       [](Phone& p) {
         // The file has to go first, as a directory of the same name takes its place: one that can
         // be opened but gives an error when read.
         unlink((p.root / "/proc/cmdline").c_str());
         make_dirs(p.root / "/proc/cmdline");
       },
       3, "get_sys_run_mode: error when reading /proc/cmdline"},
      // Not waited for: without a writer nothing can come.
      {"a kernel command line that is a FIFO without a writer",
       [](Phone& p) {
         unlink((p.root / "/proc/cmdline").c_str());
         // A plain blocking open for reading would hang on this FIFO, and the case would then see
         // -1 instead of 3.
         mkfifo((p.root / "/proc/cmdline").c_str(), 0600);
       },
       3, "get_sys_run_mode: error when reading /proc/cmdline"},
      {"factory test reads its own file",
       [](Phone& p) { write_file(p.root / "properties", "ro.product.device=generic_x86\nro.bootmode=factorytest\n"); },
       1, "read_config: Fail to parse /vendor/etc/drav_modem_factory.conf"},
      {"calibration reads its own file",
       [](Phone& p) { write_file(p.root / "properties", "ro.product.device=generic_x86\nro.bootmode=cali\n"); }, 1,
       "read_config: Fail to parse /vendor/etc/drav_modem_cali.conf"},
      {"autotest reads its own file",
       [](Phone& p) { write_file(p.root / "/proc/cmdline", "quiet androidboot.mode=autotest\n"); }, 1,
       "read_config: Fail to parse /vendor/etc/drav_modem_autotest.conf"},
      {"factory test runs on its file",
       [](Phone& p) {
         write_file(p.root / "properties", "ro.product.device=generic_x86\nro.bootmode=factorytest\n");
         // Renamed rather than copied: with the default name gone, the minidump line can only come
         // from the factory file.
         rename((p.root / "/vendor/etc/drav_modem.conf").c_str(),
                (p.root / "/vendor/etc/drav_modem_factory.conf").c_str());
       },
       kRunning, "parse_minidump_line: enable:1"},
      // Neither of these reads its configuration.
      {"not a generic system image idles",
       [](Phone& p) {
         write_file(p.root / "properties", "ro.product.device=phone_x\n");
         // With the file gone, an attempt to read it would show as a parse failure and exit status
         // 1, as in the first case.
         unlink((p.root / "/vendor/etc/drav_modem.conf").c_str());
       },
       kRunning, "main: vendor process run on phone_x,sleep..."},
      {"charger mode idles",
       [](Phone& p) {
         write_file(p.root / "properties", "ro.product.device=generic_x86\nro.bootmode=charger\n");
         unlink((p.root / "/vendor/etc/drav_modem.conf").c_str());
       },
       kRunning, "main: dravmodem start ID="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone phone;
    c.change(phone);
    phone.start();
    // A daemon that runs on gives no exit to wait for, so its message is polled for; one that ends
    // is waited for first, and its log is then complete.
    if (c.status == kRunning) {
      EXPECT_TRUE(phone.wait_for_log(c.message));
      EXPECT_EQ(phone.exit_status(500ms), kRunning);
      EXPECT_FALSE(phone.logged("Fail to parse /vendor"));
    } else {
      EXPECT_EQ(phone.exit_status(), c.status);
      EXPECT_TRUE(phone.logged(c.message));
    }
    EXPECT_TRUE(phone.logged("main: dravmodem start ID="));
  }
}

// The daemon reads properties on every get: an endless store reads as one
// that holds none, told once, so the daemon finds no generic system image and
// idles as it would, instead of growing for as long as the store is read.
TEST(Dravmodem, AnEndlessPropertyStoreHoldsNoPropertyAndCostsNothing) {
  // 256 << 10 is 262144 KiB, or 256 MiB.
  constexpr long kMostKib = 256 << 10;  // far beyond what the idle daemon holds
  Phone phone;
  phone.start({{"DEVICE_PROPERTIES", "/dev/zero"}});
  const char kIdles[] = "main: vendor process run on ,sleep...";
  // Growth past the limit also ends the wait, so a daemon that swallows the endless store is
  // caught early instead of filling memory until the time is up.
  EXPECT_TRUE(testing_support::wait_until(
      [&] { return phone.logged(kIdles) || phone.daemon.resident_kib() > kMostKib; }));
  EXPECT_TRUE(phone.logged(kIdles));
  EXPECT_EQ(phone.exit_status(500ms), kRunning);
  phone.daemon.stop();
  EXPECT_LE(phone.daemon.peak_kib(), kMostKib);
  const std::string log = read_file(phone.root / "log");
  const std::string told =
      "E platform DEVICE_PROPERTIES /dev/zero: more than 1048576 bytes, larger than any property file can be";
  EXPECT_NE(log.find(told), std::string::npos) << log;
  // The first and last match are the same only when there is one. Both searches would also agree
  // on finding nothing, which the check before this rules out.
  EXPECT_EQ(log.find(told), log.rfind(told)) << "told more than once";
}

TEST(Dravmodem, WaitsForTheDataPartition) {
  Phone phone;
  rmdir((phone.root / "/data/vendor/local/dravmodem").c_str());
  // Makes the end of the wait visible: once the folder appears, the daemon goes on to its
  // configuration, finds none and exits with 1.
  unlink((phone.root / "/vendor/etc/drav_modem.conf").c_str());
  phone.start();
  ASSERT_TRUE(phone.wait_for_log("main: dravmodem start ID="));
  // Without the configuration it would end at once, were it not waiting.
  EXPECT_EQ(phone.exit_status(1500ms), kRunning);
  make_dirs(phone.root / "/data/vendor/local/dravmodem");
  EXPECT_EQ(phone.exit_status(), 1);
}

TEST(Dravmodem, JoinsTheBlockIoGroupWhenSwitchedOn) {
  Phone phone;
  // An ordinary file stands in for the kernel's task list, so what the daemon writes stays there
  // to be compared with its process id.
  write_file(phone.root / "/sys/fs/cgroup/blkio/other/tasks", "");
  write_file(phone.root / "/data/vendor/local/cgroup_en", "");
  phone.start();
  const std::string pid = std::to_string(phone.daemon.pid());
  EXPECT_TRUE(testing_support::wait_until(
      [&] { return read_file(phone.root / "/sys/fs/cgroup/blkio/other/tasks") == pid; }));
  EXPECT_TRUE(phone.wait_for_log("join_to_cgroup_blockio: dravmodem join to cgroup: [" + pid));
}

}  // namespace
