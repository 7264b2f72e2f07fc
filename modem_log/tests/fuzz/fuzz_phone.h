// Shared by the daemon's fuzz targets: a device root made once per fuzzing
// process, with the log thrown away (a run logs millions of lines), and the
// input cut into reads the way a device or socket might deliver it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace modemlog_fuzz {

// The folder DEVICE_ROOT names for the whole run.
inline const testing_support::TempDir& device_root() {
  static const testing_support::TempDir* dir = [] {
    const testing_support::TempDir* d = &testing_support::process_dir("vsw-fuzz-modemlog");
    setenv("DEVICE_ROOT", d->path().c_str(), 1);
    setenv("DEVICE_PROPERTIES", (*d / "properties").c_str(), 1);
    setenv("DEVICE_LOG", "/dev/null", 1);
    return d;
  }();
  return *dir;
}

// Cuts data into reads whose lengths (1 to 64) follow from the input
// itself, so that a stream's decoder is also resumed at many places while
// the seeds stay plain requests, frames and records.
inline std::vector<std::string> reads_of(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  uint32_t state = static_cast<uint32_t>(size) * 2654435761u + (size ? data[size - 1] : 0u);
  size_t pos = 0;
  while (pos < size) {
    state = state * 1103515245u + 12345u;
    size_t n = ((state >> 16) & 63u) + 1u;
    if (n > size - pos) n = size - pos;
    out.emplace_back(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
  }
  return out;
}

}  // namespace modemlog_fuzz
