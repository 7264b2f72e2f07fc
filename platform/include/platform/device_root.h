// The one place where a phone path becomes a host path.
//
// With DEVICE_ROOT set, every absolute phone path (/dev, /data, /proc, ...)
// resolves under that folder; relative paths and an unset DEVICE_ROOT leave
// the path as it is. A DEVICE_ROOT that is set but empty is refused: the
// first call that needs the root writes one line on standard error and ends
// the process with status 2. Code keeps phone paths everywhere (messages,
// records, names sent to clients) and maps them only where it calls the
// system.
#pragma once

#include <string>

namespace platform {

class DevicePath {
 public:
  explicit DevicePath(std::string host) : host_(std::move(host)) {}
  // Lets a mapped path stand where a system call wants a C string:
  //   ::open(device_path(path), O_RDONLY)
  operator const char*() const { return host_.c_str(); }
  const char* c_str() const { return host_.c_str(); }
  const std::string& str() const { return host_; }

 private:
  std::string host_;
};

DevicePath device_path(const char* phone_path);
DevicePath device_path(const std::string& phone_path);

// The host folder that stands for "/" (empty when DEVICE_ROOT is unset).
std::string device_root();

}  // namespace platform
