// The signals of the project's servers and daemons (the daemons, the
// simulators, the service manager and the test servers): none of them may be
// ended by a peer that went away. A write to a pipe, FIFO or socket whose
// reader left (a client that closed its connection, the reader of a
// DEVICE_LOG FIFO) then fails with EPIPE, which the writer handles: a client
// is dropped, the log's lines are dropped and said so once. The tools keep
// their own convention instead (tools/README.md: a closed reader ends a tool
// with its failed-write line).
//
// A server that holds what it took in (buffers, a queue, a batch on its way
// to a file) is not ended by SIGTERM or SIGINT: the first one is a stop
// request that its loop watches, on which it writes what it holds and ends
// by itself; a second one, while it writes, ends the process at once by the
// signal's own default action.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace platform {

// For a server's main, before it serves or starts a thread: SIGPIPE is
// ignored for the whole process (and for the programs it starts, which
// inherit it).
inline void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

// Turns SIGTERM and SIGINT into a stop request, from now on: a descriptor
// that becomes readable on the first of them (and stays readable; a poll
// loop watches it, a thread may poll it alone) and is never to be read or
// closed by the caller; -1 when it cannot be made (the signals keep their
// default action). Called again, it returns the same descriptor. Installed
// where the server starts taking in, so that before that a signal still ends
// it outright.
int watch_stop_signals();

// Whether a stop was asked for since watch_stop_signals().
bool stop_requested();

// SIGTERM and SIGINT are sent to the process, and the kernel hands each to
// any one of its threads that does not block them. The threads a server
// starts to serve block them, so that they reach the thread that watches
// for the stop: one taken by a thread that waits in recv or accept runs its
// handler only when that call returns under ThreadSanitizer (it defers a
// signal to a point where it can check the handler), which for a thread that
// reads a peer or watches its end is when the peer next writes or ends: the
// stop would wait on the peers.
//
// Blocks them on the calling thread while it lives, and so on every thread
// started meanwhile, which takes its starter's mask; then the mask is as it
// was, a signal that came meanwhile delivered then.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// A thread that serves, with SIGTERM and SIGINT blocked from its start (as
// std::thread, std::system_error when there is none to be had). A program it
// starts inherits the mask: it sets its own (posix_spawnattr_setsigmask).
template <typename Fn>
std::thread serving_thread(Fn&& fn) {
  StopSignalsBlocked blocked;
  return std::thread(std::forward<Fn>(fn));
}

// Unblocks SIGTERM and SIGINT on the calling thread: for the thread that
// watches for the stop, whichever thread started it.
void take_stop_signals();

}  // namespace platform
