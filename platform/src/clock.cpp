/*
 * Gives the platform's code its time, from a replaceable source or from the system. With
 * DEVICE_BOOTTIME_S set and no such source, boot time becomes that many seconds plus the time
 * since the process started; the helpers at the end go through the same choice.
 */
#include "platform/clock.h"

#include <stdlib.h>

#include <atomic>

namespace {

std::atomic<platform::ClockSource> g_source{nullptr};

timespec process_start() {
  static const timespec start = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
  }();
  return start;
}

// Taken when the library is loaded, which is when the process starts.
[[maybe_unused]] const timespec g_start_at_load = process_start();

// Drops what is below a millisecond: 3 s and 250999999 ns give 3250.
int64_t to_ms(const timespec& ts) { return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000; }

}  // namespace

namespace platform {

// A null fn brings back the system's clocks.
void set_clock_source(ClockSource fn) { g_source.store(fn); }

int clock_gettime(clockid_t clock, timespec* ts) {
  if (ClockSource fn = g_source.load()) return fn(clock, ts);
  if (clock == CLOCK_BOOTTIME) {
    const char* pinned = getenv("DEVICE_BOOTTIME_S");
    if (pinned && *pinned) {
      timespec now{};
      if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
      timespec start = process_start();
      // Pinned at 100 and 5.2 s after the start, the result is 105 s and 200000000 ns. The
      // nanosecond difference may be negative, as it is summed with the seconds before the split.
      int64_t ns = (int64_t(now.tv_sec) - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
      ns += static_cast<int64_t>(strtoll(pinned, nullptr, 10)) * 1000000000LL;
      ts->tv_sec = ns / 1000000000LL;
      ts->tv_nsec = ns % 1000000000LL;
      return 0;
    }
  }
  return ::clock_gettime(clock, ts);
}

int64_t boottime_ms() {
  timespec ts{};
  return platform::clock_gettime(CLOCK_BOOTTIME, &ts) == 0 ? to_ms(ts) : -1;
}

int64_t monotonic_ms() {
  timespec ts{};
  return platform::clock_gettime(CLOCK_MONOTONIC, &ts) == 0 ? to_ms(ts) : -1;
}

long uptime_seconds() {
  timespec ts{};
  return platform::clock_gettime(CLOCK_BOOTTIME, &ts) == 0 ? static_cast<long>(ts.tv_sec) : -1;
}

}  // namespace platform
