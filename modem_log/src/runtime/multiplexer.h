// The daemon's one poll loop. Handlers register with the poll events they
// want; every pass polls them, fires the due timers and calls the handlers
// that have events, in registration order.
#pragma once

#include <poll.h>

#include <vector>

#include "modem_log/src/runtime/timer_mgr.h"

class FdHandler;

class Multiplexer {
 public:
  Multiplexer() = default;
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  // 0, or -1 when the handler is already registered (its mask is kept).
  int register_fd(FdHandler* handler, int events);
  // Also safe during a dispatch pass: an unregistered handler is not called
  // again in that pass, whatever poll reported for it.
  void unregister_fd(FdHandler* handler);
  // -1 when the handler is not registered. Events added take effect from the
  // next pass; events deleted are also withdrawn from the current one.
  int add_events(FdHandler* handler, int events);
  int del_events(FdHandler* handler, int events);

  // Runs passes until a handler or timer calls stop(); returns 0.
  int run();
  // Ends run() after the handler or timer that is running now.
  void stop() { run_ = false; }

  TimerManager& timer_mgr() { return timer_mgr_; }

 private:
  struct Registration {
    FdHandler* handler;
    int events;
  };

  void prepare_polling_array();
  std::vector<Registration>::iterator find(FdHandler* handler);
  // Index of the handler in the current polling array, or -1.
  int polled_index(const FdHandler* handler) const;

  bool run_ = true;
  std::vector<Registration> registered_;  // registration order
  bool dirty_ = true;
  // The polling array and, in parallel, whom each entry belongs to. They
  // grow in steps of 32 and are rebuilt only when a registration changes,
  // so a steady loop allocates nothing.
  unsigned polling_capacity_ = 0;
  unsigned polling_num_ = 0;
  std::vector<pollfd> polling_fds_;
  std::vector<FdHandler*> polling_handlers_;
  TimerManager timer_mgr_;
};
