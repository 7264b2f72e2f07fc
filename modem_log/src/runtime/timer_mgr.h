// One-shot timers on the boot-time clock. The poll loop bounds its timeout by
// the earliest one and fires the due ones after every poll.
#pragma once

#include <stdint.h>
#include <time.h>

#include <list>

class TimerManager {
 public:
  using Callback = void (*)(void* client);

  struct Timer {
    timespec due;
    Callback cb;
    void* client;
    uint64_t round = 0;  // firing round in which it was (re)inserted
  };

  TimerManager() = default;
  ~TimerManager();
  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  // A timer due ms from now: 0, or -1 when the clock cannot be read.
  int add_timer(unsigned ms, Callback cb, void* client);
  // As add_timer, but the record is handed back so that the caller can move
  // or delete the timer until it fires; null when the clock cannot be read.
  Timer* create_timer(unsigned ms, Callback cb, void* client);
  // Takes ownership of a record and puts it in due order.
  void insert_timer(Timer* t);
  // Deletes the timers of one client with that callback. Objects of one class
  // share their callbacks, so the client is what tells their timers apart.
  void del_timer(Callback cb, void* client);
  // Unlinks and frees t; nothing when it is not pending (it has fired or is
  // firing).
  void del_timer(Timer* t);
  // Makes t due ms from now: 0, or -1 when t is not pending or the clock
  // cannot be read.
  int set_new_due_time(Timer* t, unsigned ms);

  // Milliseconds until the first timer (0 when overdue, -1 with no timer):
  // 0, or -1 without writing ms when the clock cannot be read.
  int next_time(int& ms) const;
  // Fires every timer due now. Callbacks may add and delete timers; one added
  // for 0 ms fires on a later call.
  void run();
  void clear();

  bool empty() const { return timers_.empty(); }

 private:
  // Due time ms after the boot-time clock's now; false when it cannot be read.
  static bool due_time(unsigned ms, timespec& due);

  std::list<Timer*> timers_;  // owned, ascending due time
  uint64_t round_ = 0;        // counts the calls of run()
};
