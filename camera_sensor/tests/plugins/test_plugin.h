// What the test plug-ins tell the tests about themselves.
#pragma once

#include <cstdint>

// A control command outside the library's set: param points at a
// test_plugin_counts* that receives the plug-in's counters.
constexpr uint32_t kTestCountsCmd = 0x7e57;

struct test_plugin_counts {
  int open_lib, create, destroy, power, identify, stream_on, stream_off, control;
  uint32_t last_control;
};
