/*
 * Runs the poll loop over a snapshot of the registrations. Changes go to registered_ and set
 * dirty_, and the next pass of run() rebuilds the polling arrays from it. Removals are also
 * written into the snapshot at once, so the running pass honours them, while additions wait for
 * the rebuild.
 */
#include "modem_log/src/runtime/multiplexer.h"

#include <algorithm>

#include "modem_log/src/runtime/fd_handler.h"

std::vector<Multiplexer::Registration>::iterator Multiplexer::find(FdHandler* handler) {
  return std::find_if(registered_.begin(), registered_.end(),
                      [handler](const Registration& r) { return r.handler == handler; });
}

int Multiplexer::polled_index(const FdHandler* handler) const {
  for (unsigned i = 0; i < polling_num_; ++i) {
    if (polling_handlers_[i] == handler) return static_cast<int>(i);
  }
  return -1;
}

int Multiplexer::register_fd(FdHandler* handler, int events) {
  if (find(handler) != registered_.end()) return -1;
  registered_.push_back({handler, events});
  dirty_ = true;
  return 0;
}

void Multiplexer::unregister_fd(FdHandler* handler) {
  auto it = find(handler);
  if (it == registered_.end()) return;
  int i = polled_index(handler);
  if (i >= 0) {
    // The slot stays in place so the indexes of the running pass hold; null makes run() skip a
    // handler that may already be deleted.
    polling_handlers_[i] = nullptr;
    polling_fds_[i].revents = 0;
  }
  registered_.erase(it);
  dirty_ = true;
}

int Multiplexer::add_events(FdHandler* handler, int events) {
  auto it = find(handler);
  if (it == registered_.end()) return -1;
  if ((it->events & events) != events) {
    it->events |= events;
    dirty_ = true;
  }
  return 0;
}

int Multiplexer::del_events(FdHandler* handler, int events) {
  auto it = find(handler);
  if (it == registered_.end()) return -1;
  if (!(it->events & events)) return 0;
  int i = polled_index(handler);
  // Only the named bits go: with POLLIN and POLLHUP reported, deleting POLLIN still lets POLLHUP
  // be delivered.
  if (i >= 0) polling_fds_[i].revents = static_cast<short>(polling_fds_[i].revents & ~events);
  it->events &= ~events;
  dirty_ = true;
  return 0;
}

void Multiplexer::prepare_polling_array() {
  if (polling_capacity_ < registered_.size()) {
    // Rounds up to a multiple of 32: 32 handlers give 32 entries, 33 give 64.
    polling_capacity_ = static_cast<unsigned>((registered_.size() + 31) / 32 * 32);
    polling_fds_.resize(polling_capacity_);
    polling_handlers_.resize(polling_capacity_);
  }
  polling_num_ = 0;
  for (const Registration& r : registered_) {
    // A handler that wants no events is not polled at all: poll would still
    // report hang-ups and errors for it.
    if (!r.events) continue;
    pollfd& p = polling_fds_[polling_num_];
    p.fd = r.handler->fd();
    p.events = static_cast<short>(r.events);
    p.revents = 0;
    polling_handlers_[polling_num_] = r.handler;
    ++polling_num_;
  }
}

int Multiplexer::run() {
  run_ = true;
  while (run_) {
    if (dirty_) {
      prepare_polling_array();
      dirty_ = false;
    }
    int timeout;
    // A negative timeout makes poll wait without limit.
    if (timer_mgr_.next_time(timeout)) timeout = -1;
    int n = poll(polling_fds_.data(), polling_num_, timeout);
    // Timers run before the handlers and also when poll failed or timed out; one of them may call
    // stop(), hence the test that follows.
    timer_mgr_.run();
    if (!run_) break;
    if (n < 1) continue;
    // A handler may change the registrations while the pass goes on; the
    // array itself is only rebuilt at the top of the loop.
    for (unsigned i = 0; i < polling_num_; ++i) {
      FdHandler* h = polling_handlers_[i];
      int revents = polling_fds_[i].revents;
      if (!h || !revents) continue;
      h->process(revents);
      if (!run_) return 0;
    }
  }
  return 0;
}
