// The daemon's entry: whether this copy works at all, the system run mode,
// the configuration file for it, waiting for the data partition, and then
// the poll loop.
#pragma once

class LogConfig;
class LogController;

enum SystemRunMode {
  SRM_NORMAL = 0,
  SRM_AUTOTEST = 1,
  SRM_CALIBRATION = 2,
  SRM_FACTORY_TEST = 3,
  SRM_CHARGER = 4,
  SRM_RECOVERY = 5,
};

// Where the user copy of the configuration lives; also what start-up waits
// for, since it is on the data partition.
constexpr const char kUserConfigDir[] = "/data/vendor/local/dravmodem/";
constexpr const char kDefaultConfigDir[] = "/vendor/etc/";

// Always 1: this daemon is the copy installed with the vendor software.
int is_vendor_version();
// ro.product.device into value (PROPERTY_VALUE_MAX bytes); 0.
int get_sys_gsi_flag(char* value);
// From ro.bootmode, else from the kernel command line: 0, or -1 when
// /proc/cmdline cannot be read.
int get_sys_run_mode(SystemRunMode& mode);
// The configuration file name of a run mode (the same in both directories).
const char* config_file_name(SystemRunMode mode);
bool is_data_mounted();

// Runs the daemon: 0 once SIGTERM or SIGINT stopped it and what it read is
// in its files; on a start-up failure 3 without a run mode, 1 without
// configuration, 2 when the controller cannot start.
int dravmodem_main(LogController& controller, LogConfig& config);
