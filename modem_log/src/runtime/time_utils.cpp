/*
 * Takes one reading of the real-time clock and derives the timeval, the local calendar fields and
 * the UTC offset from it, so they describe the same instant. The offset comes from strftime's
 * text, parsed back into seconds. An offset that cannot be had counts as 0, while a failed clock
 * reading or calendar conversion gives -1.
 */
#include "modem_log/src/runtime/time_utils.h"

#include <time.h>

#include "platform/clock.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "+hhmm", "-hh:mm" or "+hh" as strftime's %z gives it, in seconds.
int parse_utc_offset(const char* z) {
  int sign;
  if (z[0] == '+') sign = 1;
  else if (z[0] == '-') sign = -1;
  else return 0;
  if (!is_digit(z[1]) || !is_digit(z[2])) return 0;
  // The sign applies to the sum of hours and minutes: "-0330" gives 10800 + 1800 = 12600, returned
  // as -12600.
  int seconds = ((z[1] - '0') * 10 + (z[2] - '0')) * 3600;
  const char* m = z + 3;
  if (*m) {
    if (*m == ':') ++m;
    if (!is_digit(m[0]) || !is_digit(m[1])) return 0;
    seconds += ((m[0] - '0') * 10 + (m[1] - '0')) * 60;
  }
  return sign * seconds;
}

}  // namespace

int get_calendar_time(timeval& tnow, CalendarTime& ct) {
  timespec ts;
  if (platform::clock_gettime(CLOCK_REALTIME, &ts)) return -1;
  tnow.tv_sec = ts.tv_sec;
  tnow.tv_usec = ts.tv_nsec / 1000;
  tm lt;
  if (!localtime_r(&tnow.tv_sec, &lt)) return -1;
  ct.year = lt.tm_year + 1900;
  ct.mon = lt.tm_mon + 1;
  ct.day = lt.tm_mday;
  ct.hour = lt.tm_hour;
  ct.min = lt.tm_min;
  ct.sec = lt.tm_sec;
  // Rounded to the nearest millisecond, but never into the next second,
  // which the other fields do not show.
  int msec = static_cast<int>((tnow.tv_usec + 500) / 1000);
  ct.msec = msec > 999 ? 999 : msec;
  ct.lt_diff = get_timezone_diff(tnow.tv_sec);
  return 0;
}

int get_timezone_diff(long t) {
  time_t tt = static_cast<time_t>(t);
  tm lt;
  if (!localtime_r(&tt, &lt)) return 0;
  char z[16];
  if (!strftime(z, sizeof z, "%z", &lt)) return 0;
  return parse_utc_offset(z);
}

int operator-(const timeval& a, const timeval& b) {
  long sec = a.tv_sec - b.tv_sec;
  long usec = a.tv_usec - b.tv_usec;
  // Borrows a second: 5.1 s minus 3.9 s starts as 2 s and -800000 us, becomes 1 s and 200000 us,
  // and gives 1200.
  if (usec < 0) {
    usec += 1000000;
    --sec;
  }
  return static_cast<int>(sec * 1000 + usec / 1000);
}
