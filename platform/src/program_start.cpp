// What every program of the project holds before any of its code runs:
// project_add_program links this unit into each of them (tools, clients,
// simulators, trainers, benchmarks, servers and daemons alike), so that no
// program has to remember it. It runs from the program's .preinit_array,
// ahead of the initialisation of every shared library it loads, since a
// library's start may open a socket or a file too.
//
// - A standard descriptor (0, 1, 2) that the caller left closed
//   (`prog >&-`) would be the first number the kernel hands out, and the
//   program's own socket or file would then receive what it prints, or be
//   read as its input. Each such number is taken by a descriptor that
//   passes no read or write (output_targets.h): the number is held, and the
//   program's own reads and writes on it still fail with EBADF, as on a
//   closed descriptor, so that a tool that prints there says that its
//   standard output is closed (platform/output_file.h) instead of losing
//   its lines in silence. Nor does its name open anything: `/dev/stdin`
//   named as an input is one that is closed (platform/input_file.h), not
//   an empty file.
// - A reader that leaves the program's pipe makes its next write fail with
//   EPIPE instead of ending it by SIGPIPE: the program then ends through its
//   failed-write path (finish_stdout: "the reader closed the pipe" and its
//   status). A do-nothing handler rather than SIG_IGN: an ignored signal
//   stays ignored in the programs a tool starts (fps's composer pipeline,
//   halsim listen's command), a handler goes with their exec. A SIGPIPE the
//   program was started with ignored stays ignored, and the servers ignore
//   it outright (platform/server_signals.h).
// - A program that ends with status 0 although what it printed on standard
//   output was lost (a usage asked for with --help, a road that returns
//   before the program's own finish_stdout) says so as finish_stdout does
//   and ends with status 1 instead: a status 0 would tell a script that the
//   lines reached it. A program that ends with another status has said what
//   went wrong, or its table gives a lost output a status of its own
//   (hidlctl's 5), which its own finish_stdout returns. The status can only
//   be changed by ending at once (_exit), which skips exit()'s flush of the
//   streams that comes after the handlers: every stream is flushed first,
//   so that a file the program wrote with fopen and left open loses no tail.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/src/output_targets.h"

namespace {

void hold_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Those below fd are open by now: what the hold makes cannot take them.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) platform::detail::hold_descriptor(fd);
  }
}

void on_closed_reader(int) {}

void report_closed_reader_as_write_error() {
  struct sigaction old;
  if (::sigaction(SIGPIPE, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_closed_reader;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

// Registered first, so it runs last: after the program's own exit handlers
// and destructors, which may still print.
void on_exit_with(int status, void*) {
  if (status != platform::kExitDone) return;
  const int finished = platform::finish_stdout(program_invocation_short_name, status, platform::kExitFailed);
  if (finished == status) return;
  fflush(nullptr);
  _exit(finished);
}

void program_start(int, char**, char**) {
  const int saved = errno;
  hold_closed_standard_descriptors();
  report_closed_reader_as_write_error();
  ::on_exit(on_exit_with, nullptr);
  errno = saved;
}

__attribute__((section(".preinit_array"), used)) void (*const kProgramStart)(int, char**, char**) = program_start;

}  // namespace
