// A clock that stands still until the test moves it: every clock of the
// platform layer reads it while a FakeClock lives.
#pragma once

#include <errno.h>
#include <time.h>

#include "platform/clock.h"

namespace modemlog_test {

class FakeClock {
 public:
  explicit FakeClock(time_t sec = 1000, long nsec = 0) {
    now() = {sec, nsec};
    failing() = false;
    platform::set_clock_source(&read);
  }
  ~FakeClock() { platform::set_clock_source(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void set(time_t sec, long nsec) { now() = {sec, nsec}; }
  void advance_ms(long ms) {
    long long ns = now().tv_nsec + (ms % 1000) * 1000000LL;
    now().tv_sec += ms / 1000 + static_cast<time_t>(ns / 1000000000);
    now().tv_nsec = static_cast<long>(ns % 1000000000);
  }
  // While set, reading the clock fails.
  void fail(bool on) { failing() = on; }

 private:
  static timespec& now() {
    static timespec t;
    return t;
  }
  static bool& failing() {
    static bool f;
    return f;
  }
  static int read(clockid_t, timespec* ts) {
    if (failing()) {
      errno = EINVAL;
      return -1;
    }
    *ts = now();
    return 0;
  }
};

}  // namespace modemlog_test
