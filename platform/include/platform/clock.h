// Clocks through one place. The boot-time clock honours DEVICE_BOOTTIME_S:
// it then reads as that many seconds plus the time since the process started,
// so behaviour that depends on the time since boot is repeatable.
#pragma once

#include <stdint.h>
#include <time.h>

namespace platform {

// clock_gettime for CLOCK_BOOTTIME, CLOCK_MONOTONIC and CLOCK_REALTIME.
int clock_gettime(clockid_t clock, timespec* ts);

int64_t boottime_ms();
int64_t monotonic_ms();
// Whole seconds since boot, as sysinfo() would report them.
long uptime_seconds();

// Test seam: while set, every reading of every clock comes from fn.
using ClockSource = int (*)(clockid_t clock, timespec* ts);
void set_clock_source(ClockSource fn);

}  // namespace platform
