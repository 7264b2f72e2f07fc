// A trace section named after a step, when the camera or HAL tag is on.
#pragma once

#include <cutils/trace.h>

#include <cstdint>

namespace camera_sensor {

class ScopedTrace {
 public:
  explicit ScopedTrace(const char* name) { atrace_begin(kTags, name); }
  ~ScopedTrace() { atrace_end(kTags); }
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

 private:
  static constexpr uint64_t kTags = ATRACE_TAG_CAMERA | ATRACE_TAG_HAL;
};

}  // namespace camera_sensor
