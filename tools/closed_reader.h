// For the tools' mains: a reader that closes the pipe (`fps -d 1 | head -1`)
// makes the next write fail with EPIPE, so that the tool ends through its
// own failed-write path (a message and status 1) instead of dying of
// SIGPIPE. A do-nothing handler rather than SIG_IGN: an ignored signal stays
// ignored in the programs the tool starts (fps's composer pipeline), a
// handler does not survive their exec.
#pragma once

#include <signal.h>

namespace tools {

inline void on_closed_reader(int) {}

inline void report_closed_reader_as_write_error() {
  struct sigaction action = {};
  action.sa_handler = on_closed_reader;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace tools
