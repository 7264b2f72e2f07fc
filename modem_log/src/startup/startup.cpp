#include "modem_log/src/startup/startup.h"

#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/storage/log_config.h"
#include "modem_log/src/control/log_controller.h"
#include "modem_log/src/runtime/parse_utils.h"
#include "platform/bounded_read.h"
#include "platform/device_root.h"

namespace {

constexpr const char kBootModeKey[] = "androidboot.mode=";
constexpr unsigned kBootModeKeyLen = sizeof(kBootModeKey) - 1;
constexpr const char kBlkioTasks[] = "/sys/fs/cgroup/blkio/other/tasks";
constexpr const char kCgroupSwitch[] = "/data/vendor/local/cgroup_en";
// Far larger than any kernel's command line: a larger file is none.
constexpr size_t kCmdlineMax = 65536;

[[noreturn]] void sleep_forever(unsigned step_s) {
  for (;;) sleep(step_s);
}

bool exists(const char* phone_path) { return !access(platform::device_path(phone_path), F_OK); }

// Puts the daemon into the block-I/O control group of background work, when
// the platform has one and it is switched on.
void join_to_cgroup_blockio() {
  if (!exists(kBlkioTasks) || !exists(kCgroupSwitch)) return;
  char pid[32];
  int len = snprintf(pid, sizeof pid, "%lu", static_cast<unsigned long>(getpid()));
  // Not waited for: a FIFO put there without a reader fails at once.
  int fd = open(platform::device_path(kBlkioTasks), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || write(fd, pid, static_cast<size_t>(len)) != len) {
    ALOGE("%s: write %s to %s error [%d(%s)]\n", "join_to_cgroup_blockio", pid, kBlkioTasks, errno, strerror(errno));
  } else {
    ALOGE("%s: dravmodem join to cgroup: [%s > %s]\n\n", "join_to_cgroup_blockio", pid, kBlkioTasks);
  }
  if (fd >= 0) close(fd);
}

}  // namespace

int is_vendor_version() { return 1; }

int get_sys_gsi_flag(char* value) {
  property_get("ro.product.device", value, "");
  return 0;
}

int get_sys_run_mode(SystemRunMode& mode) {
  static const struct {
    const char* value;
    SystemRunMode mode;
  } kBootModes[] = {
      {"factorytest", SRM_FACTORY_TEST}, {"recovery", SRM_RECOVERY}, {"cali", SRM_CALIBRATION}, {"charger", SRM_CHARGER}};

  char boot_mode[PROPERTY_VALUE_MAX];
  property_get("ro.bootmode", boot_mode, "");
  for (const auto& m : kBootModes) {
    if (!strcmp(boot_mode, m.value)) {
      mode = m.mode;
      return 0;
    }
  }

  // Read through the bounded reader, as every kernel file: a FIFO put there
  // is not waited for without a writer, and at most its bound with one.
  const std::string cmdline = platform::device_path("/proc/cmdline").str();
  if (access(cmdline.c_str(), R_OK) != 0) {
    ALOGE("%s: can't open /proc/cmdline [%d(%s)]\n", "get_sys_run_mode", errno, strerror(errno));
    return -1;
  }
  std::string text;
  const platform::BoundedRead read = platform::read_bounded_file(cmdline.c_str(), kCmdlineMax, &text);
  if (read != platform::BoundedRead::kRead) {
    if (read == platform::BoundedRead::kTooLarge) errno = EFBIG;
    ALOGE("%s: error when reading /proc/cmdline [%d(%s)]\n", "get_sys_run_mode", errno, strerror(errno));
    return -1;
  }
  // Its first line, of at most 1023 characters.
  const size_t nl = text.find('\n');
  const std::string line = text.substr(0, std::min<size_t>(nl == std::string::npos ? text.size() : nl + 1, 1023));

  mode = SRM_NORMAL;
  // Only the first "androidboot.mode=" token with a value counts.
  const uint8_t* pos = reinterpret_cast<const uint8_t*>(line.c_str());
  unsigned len;
  while (const uint8_t* tok = get_token(pos, len)) {
    pos = tok + len;
    if (len > kBootModeKeyLen && !memcmp(tok, kBootModeKey, kBootModeKeyLen)) {
      if (len == kBootModeKeyLen + 8 && !memcmp(tok + kBootModeKeyLen, "autotest", 8)) mode = SRM_AUTOTEST;
      break;
    }
  }
  return 0;
}

const char* config_file_name(SystemRunMode mode) {
  switch (mode) {
    case SRM_NORMAL:
      return "drav_modem.conf";
    case SRM_AUTOTEST:
      return "drav_modem_autotest.conf";
    case SRM_CALIBRATION:
      return "drav_modem_cali.conf";
    default:
      return "drav_modem_factory.conf";
  }
}

bool is_data_mounted() { return !access(platform::device_path(kUserConfigDir), W_OK | X_OK); }

int dravmodem_main(LogController& controller, LogConfig& config) {
  ALOGE("%s: dravmodem start ID=%u/%u, GID=%u/%u\n", "main", getuid(), geteuid(), getgid(), getegid());

  if (is_vendor_version()) {
    // Only a generic system image runs this copy; on any other the image's
    // own copy does the work.
    char device[PROPERTY_VALUE_MAX];
    get_sys_gsi_flag(device);
    if (!strstr(device, "generic")) {
      ALOGE("%s: vendor process run on %s,sleep...\n", "main", device);
      sleep_forever(120);
    }
  }

  SystemRunMode mode;
  if (get_sys_run_mode(mode)) {
    ALOGE("%s: can not get system run mode [%d(%s)]\n", "main", errno, strerror(errno));
    return 3;
  }
  if (mode == SRM_CHARGER || mode == SRM_RECOVERY) sleep_forever(100000000);

  const char* name = config_file_name(mode);
  config.set_conf_files(std::string(kDefaultConfigDir) + name, std::string(kUserConfigDir) + name);

  while (!is_data_mounted()) sleep(1);

  umask(0);
  if (config.read_config()) return 1;
  if (controller.init(&config)) return 2;
  join_to_cgroup_blockio();
  // Only from here on does the daemon hold what it read: before, a signal
  // ends it outright, also in its sleeps.
  controller.stop_on_signals();
  return controller.run();
}
