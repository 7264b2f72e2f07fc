/*
 * Drives the timer manager by a fake clock: a test sets timers, moves the clock by hand and calls
 * run() or next_time(), so nothing sleeps and due times are exact. Callbacks get a client pointer
 * and leave their traces in it. Timers added by add_timer() are cancelled by callback and client,
 * while create_timer() hands out a record by which one timer can be moved or deleted.
 */
#include "modem_log/src/runtime/timer_mgr.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

#include "modem_log/tests/fake_clock.h"
#include "platform/log_capture.h"

namespace {

using modemlog_test::FakeClock;

// A timer client that notes its name in a shared list when it fires.
struct Probe {
  std::string name;
  // Not owned; the list has to outlive the timers that point here.
  std::vector<std::string>* fired;
};

void record(void* client) {
  auto* p = static_cast<Probe*>(client);
  p->fired->push_back(p->name);
}

// Does the same as record() but is another function, which lets a test tell whether deletion
// compares the callback as well as the client.
void other_callback(void* client) { record(client); }

TEST(TimerManager, FiresDueTimersInDueThenInsertionOrder) {
  struct Step {
    const char* name;
    unsigned ms;
  };
  struct Case {
    const char* what;
    std::vector<Step> timers;
    long advance_ms;
    std::vector<std::string> fired;
  } cases[] = {
      {"equal due times keep insertion order", {{"a", 100}, {"b", 100}, {"c", 50}, {"d", 100}}, 100, {"c", "a", "b", "d"}},
      {"a timer is due at its exact due time", {{"a", 10}}, 10, {"a"}},
      {"later timers wait", {{"late", 200}, {"early", 100}}, 150, {"early"}},
      {"nothing due yet", {{"a", 1}}, 0, {}},
      {"zero delay is due at once", {{"z", 0}}, 0, {"z"}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    TimerManager tm;
    std::vector<std::string> fired;
    std::vector<Probe> probes;
    // The timers hold pointers to the elements, and a vector that grew would move them.
    probes.reserve(c.timers.size());
    for (const Step& s : c.timers) {
      probes.push_back({s.name, &fired});
      ASSERT_EQ(tm.add_timer(s.ms, record, &probes.back()), 0);
    }
    clock.advance_ms(c.advance_ms);
    tm.run();
    EXPECT_EQ(fired, c.fired) << c.what;
  }
}

TEST(TimerManager, DeletesOnlyTheTimersOfOneClient) {
  FakeClock clock;
  TimerManager tm;
  std::vector<std::string> fired;
  Probe a{"a", &fired}, b{"b", &fired};
  tm.add_timer(10, record, &a);
  tm.add_timer(20, record, &b);
  tm.add_timer(30, other_callback, &a);
  tm.add_timer(40, record, &a);

  // Takes out the timers at 10 and 40 ms. The one at 20 has another client and the one at 30
  // another callback, so both stay.
  tm.del_timer(record, &a);
  clock.advance_ms(100);
  tm.run();
  EXPECT_EQ(fired, (std::vector<std::string>{"b", "a"}));  // b's, then a's other callback
}

TEST(TimerManager, MovesAndDeletesKeptRecords) {
  FakeClock clock;
  TimerManager tm;
  std::vector<std::string> fired;
  Probe a{"a", &fired}, b{"b", &fired}, c{"c", &fired};
  TimerManager::Timer* ta = tm.create_timer(100, record, &a);
  TimerManager::Timer* tc = tm.create_timer(150, record, &c);
  tm.add_timer(200, record, &b);
  ASSERT_NE(ta, nullptr);

  // The new delay counts from now, and the clock has not moved: a is due at 300 ms, after b at
  // 200. At 250 only b fires, and c, due at 150, is gone; at 350 a follows.
  EXPECT_EQ(tm.set_new_due_time(ta, 300), 0);  // now behind b
  tm.del_timer(tc);
  clock.advance_ms(250);
  tm.run();
  EXPECT_EQ(fired, (std::vector<std::string>{"b"}));

  clock.advance_ms(100);
  tm.run();
  EXPECT_EQ(fired, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(tm.empty());
  // The record is gone with its firing.
  EXPECT_EQ(tm.set_new_due_time(ta, 10), -1);
}

TEST(TimerManager, TimeToTheNextTimer) {
  FakeClock clock(1000, 0);
  TimerManager tm;
  int ms = 7;
  ASSERT_EQ(tm.next_time(ms), 0);
  // With no timer set the call succeeds and gives -1, which poll() takes as waiting without end.
  EXPECT_EQ(ms, -1);

  std::vector<std::string> fired;
  Probe p{"p", &fired};
  tm.add_timer(1500, record, &p);  // due at 1001.5 s
  struct Case {
    time_t sec;
    long nsec;
    int ms;
  } cases[] = {
      {1000, 0, 1500},
      {1000, 600000000, 900},  // nanoseconds borrow from the seconds
      {1001, 498500000, 1},    // 1.5 ms truncate to 1
      {1001, 499000001, 0},
      {1001, 600000000, 0},    // overdue: no negative timeout
      {1100, 0, 0},
  };
  for (const Case& c : cases) {
    clock.set(c.sec, c.nsec);
    ASSERT_EQ(tm.next_time(ms), 0);
    EXPECT_EQ(ms, c.ms) << c.sec << "." << c.nsec;
  }

  // Far timers do not overflow into a negative (endless) timeout.
  clock.set(1000, 0);
  // A manager of its own, since the timer at 1001.5 s would be the nearer one in tm. UINT_MAX ms
  // is about twice INT_MAX, so the result is held at INT_MAX.
  TimerManager far;
  far.add_timer(UINT_MAX, record, &p);
  ASSERT_EQ(far.next_time(ms), 0);
  EXPECT_EQ(ms, INT_MAX);
}

struct Rearming {
  TimerManager* tm;
  int fired = 0;
};

void rearm_at_once(void* client) {
  auto* r = static_cast<Rearming*>(client);
  ++r->fired;
  // A delay of 0 makes the new timer due while run() is still at work.
  r->tm->add_timer(0, rearm_at_once, r);
}

TEST(TimerManager, TimersAddedByACallbackWaitForTheNextRun) {
  FakeClock clock;  // standing still: the new timer is due at once
  TimerManager tm;
  Rearming r{&tm};
  tm.add_timer(0, rearm_at_once, &r);
  tm.run();
  // A run() that went on until nothing was due would never return here.
  EXPECT_EQ(r.fired, 1);
  tm.run();
  EXPECT_EQ(r.fired, 2);
}

struct SelfDeleting {
  TimerManager* tm;
  TimerManager::Timer* own = nullptr;
  TimerManager::Timer* other = nullptr;
  int fired = 0;
};

void delete_records(void* client) {
  auto* s = static_cast<SelfDeleting*>(client);
  ++s->fired;
  s->tm->del_timer(s->own);  // already unlinked: nothing happens
  EXPECT_EQ(s->tm->set_new_due_time(s->own, 10), -1);
  s->tm->del_timer(s->other);  // due too, but cancelled before it fires
}

void must_not_fire(void*) { ADD_FAILURE() << "a deleted timer fired"; }

TEST(TimerManager, CallbackDeletesItsOwnAndAnotherDueTimer) {
  FakeClock clock;
  TimerManager tm;
  SelfDeleting s{&tm};
  s.own = tm.create_timer(10, delete_records, &s);
  // Both are due at 10 ms, and equal times fire in the order of insertion. The deleting timer was
  // created first, so it still finds the other one waiting.
  s.other = tm.create_timer(10, must_not_fire, nullptr);
  clock.advance_ms(10);
  tm.run();
  EXPECT_EQ(s.fired, 1);
  EXPECT_TRUE(tm.empty());
}

TEST(TimerManager, ClockFailures) {
  FakeClock clock;
  TimerManager tm;
  std::vector<std::string> fired;
  Probe p{"p", &fired};
  // Set while the clock still works and due at once, so only the failing clock can hold it back.
  tm.add_timer(0, record, &p);

  clock.fail(true);
  platform::LogCapture log;
  EXPECT_EQ(tm.add_timer(10, record, &p), -1);
  EXPECT_TRUE(log.contains("add_timer: clock_gettime CLOCK_BOOTTIME error"));
  EXPECT_EQ(tm.create_timer(10, record, &p), nullptr);
  int ms = 42;
  EXPECT_EQ(tm.next_time(ms), -1);
  // A failed call leaves the caller's value alone.
  EXPECT_EQ(ms, 42);
  tm.run();
  EXPECT_TRUE(fired.empty());

  clock.fail(false);
  // The run without a clock fired nothing but kept the timer, which fires as soon as the time can
  // be read again.
  tm.run();
  EXPECT_EQ(fired, (std::vector<std::string>{"p"}));
}

}  // namespace
