/*
 * Gives boot-clock time and sleeps, with a virtual clock that can be switched on in their place.
 * While it is on, gettime returns a stored value and nanosleep records the request and moves that
 * value instead of blocking. One mutex guards the virtual state and is released before a real
 * sleep. The registered reset_clock goes back to the real clock.
 */
#include <tee/time.h>

#include <errno.h>
#include <tee/err.h>
#include <tee/reset.h>
#include <time.h>

#include <mutex>

#include "platform/clock.h"

namespace teeos {

namespace {

struct VirtualClock {
  std::mutex mutex;
  bool on = false;
  int64_t now_ns = 0;
  std::vector<uint64_t> sleeps;
};

VirtualClock& vclock() {
  static VirtualClock c;
  return c;
}

void reset_clock() {
  VirtualClock& c = vclock();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.on = false;
  c.now_ns = 0;
  c.sleeps.clear();
}

[[maybe_unused]] const bool g_registered = register_reset(&reset_clock);

}  // namespace

int gettime(uint32_t clock_id, uint32_t flags, int64_t* ns) {
  (void)flags;
  if (clock_id != CLOCK_BOOT || !ns) return ERR_INVALID_ARGS;
  {
    VirtualClock& c = vclock();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.on) {
      *ns = c.now_ns;
      return NO_ERROR;
    }
  }
  timespec ts{};
  if (platform::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return ERR_GENERIC;
  *ns = int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return NO_ERROR;
}

int nanosleep(uint32_t clock_id, uint32_t flags, uint64_t ns) {
  (void)flags;
  if (clock_id != CLOCK_BOOT) return ERR_INVALID_ARGS;
  {
    VirtualClock& c = vclock();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.on) {
      c.sleeps.push_back(ns);
      c.now_ns += static_cast<int64_t>(ns);
      return NO_ERROR;
    }
  }
  // tv_nsec must stay below one second, so 3000000020 becomes 3 s and 20 ns.
  timespec req{static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) return ERR_GENERIC;
    // After a signal, sleeps only for the time left and not the full span again.
    req = rem;
  }
  return NO_ERROR;
}

void use_virtual_clock(int64_t start_ns) {
  VirtualClock& c = vclock();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.on = true;
  c.now_ns = start_ns;
  c.sleeps.clear();
}

void advance_virtual_clock(int64_t ns) {
  VirtualClock& c = vclock();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Moves time without adding to sleeps, unlike nanosleep.
  c.now_ns += ns;
}

std::vector<uint64_t> virtual_sleeps() {
  VirtualClock& c = vclock();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.sleeps;
}

uint64_t virtual_sleep_total_ns() {
  uint64_t total = 0;
  // Takes no lock here: virtual_sleeps locks the mutex itself and returns a copy to sum.
  for (uint64_t s : virtual_sleeps()) total += s;
  return total;
}

}  // namespace teeos
