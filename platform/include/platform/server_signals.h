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

}  // namespace platform
