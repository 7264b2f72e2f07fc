// The signals of the project's servers and daemons (the daemons, the
// simulators, the service manager and the test servers): none of them may be
// ended by a peer that went away. A write to a pipe, FIFO or socket whose
// reader left (a client that closed its connection, the reader of a
// DEVICE_LOG FIFO) then fails with EPIPE, which the writer handles: a client
// is dropped, the log's lines are dropped and said so once. The tools keep
// their own convention instead (tools/README.md: a closed reader ends a tool
// with its failed-write line).
#pragma once

#include <signal.h>

namespace platform {

// For a server's main, before it serves or starts a thread: SIGPIPE is
// ignored for the whole process (and for the programs it starts, which
// inherit it).
inline void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
