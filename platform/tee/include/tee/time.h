// The TEE clock and sleeping on it. Clock 0 counts nanoseconds since boot,
// read through the platform's boot-time clock (so DEVICE_BOOTTIME_S holds).
#pragma once

#include <stdint.h>

#include <vector>

namespace teeos {

constexpr uint32_t CLOCK_BOOT = 0;

// 0 with *ns set, or a negative code.
int gettime(uint32_t clock_id, uint32_t flags, int64_t* ns);
// Sleeps ns nanoseconds on the clock; 0, or a negative code.
int nanosleep(uint32_t clock_id, uint32_t flags, uint64_t ns);

// Test seam: a virtual clock that starts at start_ns and moves only when the
// application sleeps (or the test advances it). Sleeps return at once and are
// recorded. Reset returns to the real clock.
void use_virtual_clock(int64_t start_ns);
void advance_virtual_clock(int64_t ns);
// Every sleep since the virtual clock was set, in nanoseconds.
std::vector<uint64_t> virtual_sleeps();
uint64_t virtual_sleep_total_ns();

}  // namespace teeos
