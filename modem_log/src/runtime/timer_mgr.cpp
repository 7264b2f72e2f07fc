#include "modem_log/src/runtime/timer_mgr.h"

#include <limits.h>
#include <stdint.h>

#include <algorithm>

#include "modem_log/src/runtime/dm_log.h"
#include "platform/clock.h"

namespace {

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

TimerManager::~TimerManager() { clear(); }

bool TimerManager::due_time(unsigned ms, timespec& due) {
  timespec now;
  if (platform::clock_gettime(CLOCK_BOOTTIME, &now)) return false;
  due.tv_sec = now.tv_sec + ms / 1000;
  due.tv_nsec = now.tv_nsec + static_cast<long>(ms % 1000) * 1000000;
  if (due.tv_nsec >= 1000000000) {
    due.tv_nsec -= 1000000000;
    ++due.tv_sec;
  }
  return true;
}

int TimerManager::add_timer(unsigned ms, Callback cb, void* client) {
  timespec due;
  if (!due_time(ms, due)) {
    ALOGE("%s: clock_gettime CLOCK_BOOTTIME error [%d(%s)]\n", "add_timer", errno, strerror(errno));
    return -1;
  }
  insert_timer(new Timer{due, cb, client, 0});
  return 0;
}

TimerManager::Timer* TimerManager::create_timer(unsigned ms, Callback cb, void* client) {
  timespec due;
  if (!due_time(ms, due)) return nullptr;
  Timer* t = new Timer{due, cb, client, 0};
  insert_timer(t);
  return t;
}

void TimerManager::insert_timer(Timer* t) {
  t->round = round_;
  // In front of the first strictly later timer: equal due times keep their
  // insertion order.
  auto pos = std::find_if(timers_.begin(), timers_.end(), [t](const Timer* o) { return later(o->due, t->due); });
  timers_.insert(pos, t);
}

void TimerManager::del_timer(Callback cb, void* client) {
  for (auto it = timers_.begin(); it != timers_.end();) {
    if ((*it)->cb == cb && (*it)->client == client) {
      delete *it;
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TimerManager::del_timer(Timer* t) {
  auto it = std::find(timers_.begin(), timers_.end(), t);
  if (it == timers_.end()) return;
  timers_.erase(it);
  delete t;
}

int TimerManager::set_new_due_time(Timer* t, unsigned ms) {
  auto it = std::find(timers_.begin(), timers_.end(), t);
  if (it == timers_.end()) return -1;
  timespec due;
  if (!due_time(ms, due)) return -1;
  timers_.erase(it);
  t->due = due;
  insert_timer(t);
  return 0;
}

int TimerManager::next_time(int& ms) const {
  if (timers_.empty()) {
    ms = -1;
    return 0;
  }
  timespec now;
  if (platform::clock_gettime(CLOCK_BOOTTIME, &now)) return -1;
  const timespec& due = timers_.front()->due;
  int64_t diff = (static_cast<int64_t>(due.tv_sec) - now.tv_sec) * 1000 + (due.tv_nsec - now.tv_nsec) / 1000000;
  ms = static_cast<int>(std::clamp<int64_t>(diff, 0, INT_MAX));
  return 0;
}

void TimerManager::run() {
  timespec now;
  if (platform::clock_gettime(CLOCK_BOOTTIME, &now)) return;
  // Timers that a callback adds or moves wait for the next call, even when
  // they are due at once, so a callback that re-arms itself cannot starve
  // poll. They sort behind every timer already due, so the first of them
  // ends the pass.
  ++round_;
  while (!timers_.empty() && timers_.front()->round != round_ && !later(timers_.front()->due, now)) {
    Timer* t = timers_.front();
    timers_.pop_front();
    t->cb(t->client);
    delete t;
  }
}

void TimerManager::clear() {
  for (Timer* t : timers_) delete t;
  timers_.clear();
}
