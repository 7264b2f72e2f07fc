/*
 * Checks the subtraction of times, the zone offset, the calendar time with milliseconds, and two
 * small helpers for hex text and non-blocking descriptors. The calendar tests set a zone and a
 * fake clock first and then make the call, so the results do not depend on the host's time or
 * place.
 */
#include "modem_log/src/runtime/time_utils.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "modem_log/tests/fake_clock.h"
#include "platform/testing/scoped_env.h"
#include "modem_log/src/runtime/utils.h"

namespace {

using modemlog_test::FakeClock;
using testing_support::ScopedEnv;

// Sets the local time zone for the life of the object.
class ScopedTz {
 public:
  // env_ is built before this body runs, so tzset() already reads the new TZ.
  explicit ScopedTz(const char* tz) : env_("TZ", tz) { tzset(); }
  ~ScopedTz() { tzset(); }

 private:
  ScopedEnv env_;
};

// Puts all fields into one text, so a single comparison covers them and a mismatch shows both
// times in full.
std::string show(const CalendarTime& ct) {
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d %+d", ct.year, ct.mon, ct.day, ct.hour, ct.min,
           ct.sec, ct.msec, ct.lt_diff);
  return text;
}

TEST(TimeUtils, MillisecondDifference) {
  struct Case {
    timeval a;
    timeval b;
    int ms;
  } cases[] = {
      {{2, 100}, {1, 999900}, 0},  // 200 us truncate to 0
      {{5, 0}, {3, 0}, 2000},
      {{5, 1999}, {5, 0}, 1},
      {{3, 0}, {1, 500000}, 1500},
      {{1, 500000}, {2, 0}, -500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a - c.b, c.ms) << c.a.tv_sec << "." << c.a.tv_usec << " - " << c.b.tv_sec << "." << c.b.tv_usec;
  }
}

// In a POSIX TZ string the sign counts westward: IST-5:30 lies east of UTC and gives 5 * 3600 + 30
// * 60 = 19800.
TEST(TimeUtils, TimeZoneOffset) {
  struct Case {
    const char* tz;
    int seconds;
  } cases[] = {
      {"UTC0", 0},
      {"IST-5:30", 19800},
      {"PST8", -8 * 3600},
      {"NPT-5:45", 20700},
      {"NST3:30", -(3 * 3600 + 1800)},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(get_timezone_diff(1709618828), c.seconds) << c.tz;
  }
}

TEST(TimeUtils, CalendarTime) {
  struct Case {
    const char* tz;
    time_t sec;
    long usec;
    CalendarTime ct;
  } cases[] = {
      {"UTC0", 1709618828, 0, {2024, 3, 5, 6, 7, 8, 0, 0}},
      {"UTC0", 1709618828, 499, {2024, 3, 5, 6, 7, 8, 0, 0}},
      {"UTC0", 1709618828, 500, {2024, 3, 5, 6, 7, 8, 1, 0}},
      {"UTC0", 1709618828, 123456, {2024, 3, 5, 6, 7, 8, 123, 0}},
      // Rounding never reaches the next second, which the fields don't show.
      {"UTC0", 1704067199, 999600, {2023, 12, 31, 23, 59, 59, 999, 0}},
      {"IST-5:30", 1709618828, 0, {2024, 3, 5, 11, 37, 8, 0, 19800}},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    FakeClock clock(c.sec, c.usec * 1000);
    timeval tv{};
    CalendarTime ct{};
    ASSERT_EQ(get_calendar_time(tv, ct), 0);
    EXPECT_EQ(tv.tv_sec, c.sec);
    // The timeval keeps the exact microseconds; only the calendar fields are rounded, 999600 to
    // 999.
    EXPECT_EQ(tv.tv_usec, c.usec);
    EXPECT_EQ(show(ct), show(c.ct))
        << c.tz << " " << c.sec << "." << c.usec;
  }
}

TEST(TimeUtils, CalendarTimeWithoutClock) {
  FakeClock clock;
  clock.fail(true);
  timeval tv{};
  CalendarTime ct{};
  EXPECT_EQ(get_calendar_time(tv, ct), -1);
}

TEST(Utils, HexString) {
  const uint8_t data[] = {0x00, 0x7F, 0xA5, 0xFF, 0x10};
  uint8_t out[11];
  // A guard behind the ten digits that five bytes need.
  out[10] = '#';
  data2HexString(out, data, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), "007FA5FF10#");  // no terminator written
}

TEST(Utils, NonBlockingSwitch) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(set_nonblock(fds[0]), 0);
  char c;
  // The write end is still open, so a blocking read would hang here instead of returning.
  EXPECT_EQ(read(fds[0], &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(fds[0]);
  close(fds[1]);
  // The number is closed by now and nothing has reopened it, so the switch must fail.
  EXPECT_EQ(set_nonblock(fds[0]), -1);
}

}  // namespace
