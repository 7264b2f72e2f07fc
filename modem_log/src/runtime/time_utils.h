// Local calendar time for dated file names and event lines, and millisecond
// differences of timevals. Reentrant; callable from any thread.
#pragma once

#include <sys/time.h>

struct CalendarTime {
  int year;   // four digits
  int mon;    // 1 to 12
  int day;
  int hour;
  int min;
  int sec;
  int msec;   // 0 to 999
  int lt_diff;  // local offset from UTC, seconds east
};

// The time of day into tnow and its local calendar form into ct: 0, or -1.
int get_calendar_time(timeval& tnow, CalendarTime& ct);

// Local offset from UTC in seconds at time t; 0 when it cannot be told.
int get_timezone_diff(long t);

// Milliseconds from b to a, truncated toward zero.
int operator-(const timeval& a, const timeval& b);
