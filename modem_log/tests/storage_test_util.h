// A fresh phone for the storage tests: device root, UTC, and a log file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace storage_test {

class Phone {
 public:
  Phone()
      : root_env_("DEVICE_ROOT", dir_.path()),
        tz_("TZ", "UTC"),
        log_("DEVICE_LOG", dir_.path() + "/device.log"),
        statvfs_("DEVICE_STATVFS", dir_.path() + "/statvfs") {
    tzset();
    // Ample space unless a test says otherwise.
    set_statvfs("/ 1000000000000 500000000000\n");
  }
  ~Phone() { tzset(); }

  // Host path of a phone path.
  std::string host(const std::string& phone) const { return dir_ / phone; }
  void set_statvfs(const std::string& lines) { testing_support::write_file(dir_ / "statvfs", lines); }
  bool put(const std::string& phone, size_t size, char fill = 'x') {
    return testing_support::write_file(host(phone), std::string(size, fill));
  }
  bool exists(const std::string& phone) const { return testing_support::file_exists(host(phone)); }
  std::string log() const { return testing_support::read_file(dir_ / "device.log"); }

 private:
  testing_support::TempDir dir_;
  testing_support::ScopedEnv root_env_;
  testing_support::ScopedEnv tz_;
  testing_support::ScopedEnv log_;
  testing_support::ScopedEnv statvfs_;
};

}  // namespace storage_test
