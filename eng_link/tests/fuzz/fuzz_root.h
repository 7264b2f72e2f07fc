// Shared by the link daemon's fuzz targets: a device root and a socket
// prefix made once per fuzzing process, with the log thrown away.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/testing/test_support.h"

namespace tolvd_fuzz {

inline const testing_support::TempDir& device_root() {
  static const testing_support::TempDir* dir = [] {
    const testing_support::TempDir* d = &testing_support::process_dir("vsw-fuzz-tolvd");
    setenv("DEVICE_ROOT", d->path().c_str(), 1);
    setenv("DEVICE_PROPERTIES", (*d / "properties").c_str(), 1);
    setenv("DEVICE_LOG", "/dev/null", 1);
    setenv("DEVICE_SOCKET_PREFIX", ("tolvdfuzz" + std::to_string(getpid()) + "_").c_str(), 1);
    testing_support::make_dirs(*d / "/data/vendor/tolvd_adapt");
    return d;
  }();
  return *dir;
}

// Forgets what the platform adapter stored (log destinations, USB state).
inline void clear_adapter_state() {
  const std::string dir = device_root() / "/data/vendor/tolvd_adapt";
  for (const std::string& name : testing_support::list_dir(dir)) unlink((dir + "/" + name).c_str());
}

}  // namespace tolvd_fuzz
