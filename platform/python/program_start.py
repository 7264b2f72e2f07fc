"""What every Python program of the project holds before its own work, as
the C++ programs' start gives theirs (platform/src/program_start.cpp), so
that none ends by a traceback or a signal:

- SIGINT, SIGTERM and SIGHUP end the process by the signal, without a
  traceback, from start() on (a signal ignored from the start, nohup's,
  stays ignored); the file layer's handlers replace these once the program
  writes files (run_files.handle_interrupts). The programs' first line
  starts the interpreter with SIGINT blocked
  (`#!/usr/bin/env -S --block-signal=INT python3`), so that an interrupt
  while the interpreter itself starts waits for start() instead of breaking
  that start ("Fatal Python error"); start() lets it through.
- A standard descriptor (0, 1, 2) the program was started without is held,
  as the C++ programs hold it: a descriptor through which no read or write
  goes and which no name opens again, so that no file of the program's own
  takes that number.
- What the program prints on standard output that does not reach it (its
  reader left, its disk is full, it was started without it) ends the run at
  once: "TOOL: cannot write the standard output: REASON" and status 1 (run).
  A program that printed nothing has lost nothing (`check TABLE >&-`).
- Standard error holds the program's diagnostics: a line that is lost there
  (standard error closed, full or gone) is dropped, and the work, its
  outputs and its status are what they would be otherwise.

A program finds it by its path from the repository root, first of all:

  sys.path.insert(0, os.path.join(ROOT, "platform", "python"))
  import program_start
  if __name__ == "__main__":
      program_start.start()
  ...
  if __name__ == "__main__":
      program_start.run("TOOL", main, sys.argv)

(call for a part that runs before main, such as the command line's
reading.)

Python's standard library only; it loads next to nothing, so that start()
comes early.
"""

import _signal
import errno
import os
import sys

INTERRUPTS = (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP)


def _end_by_signal(signum, frame):
    _signal.signal(signum, _signal.SIG_DFL)
    _signal.raise_signal(signum)


def write_reason(error):
    """A failed write's reason in the words of the tools' convention
    (tools/README.md)."""
    if error.errno == errno.EPIPE:
        return "the reader closed the pipe"
    if error.errno == errno.EBADF:
        return "it is closed"
    return error.strerror or str(error)


def _held_closed(fd):
    """Whether fd is a standard descriptor the program was started without,
    held by _hold."""
    import fcntl
    import stat
    try:
        return fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_PATH != 0 and stat.S_ISSOCK(os.fstat(fd).st_mode)
    except OSError:
        return False


def closed_input(path):
    """"PATH: cannot read: it is closed" when path names the standard input
    the program was started without (/dev/stdin, /dev/fd/0), whose name
    opens nothing; else None. Asked before anything else is made of the
    name, which a look finds to be a socket and an open fails with "No such
    device or address"."""
    if path in ("/dev/stdin", "/dev/fd/0", "/proc/self/fd/0") and _held_closed(0):
        return "%s: cannot read: it is closed" % path
    return None


def read_error(path, error):
    """A failed read's line, in the C++ tools' words
    (platform/src/input_file.cpp): "PATH: cannot read: it is closed" (as
    closed_input), "PATH: is a folder, not a file", else "PATH: cannot
    read: REASON"."""
    if error.errno == errno.EISDIR:
        return "%s: is a folder, not a file" % path
    return closed_input(path) or "%s: cannot read: %s" % (path, error.strerror or str(error))


def _hold(fd):
    """Takes the free number fd with a path-only descriptor of a socket
    that is gone: EBADF for every read and write, ENXIO for an open by a
    name, as platform/src/output_file.cpp makes it."""
    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as gone:
        try:
            held = os.open("/proc/self/fd/%d" % gone.fileno(), os.O_PATH)
        except OSError:
            held = os.open(os.devnull, os.O_WRONLY if fd == 0 else os.O_RDONLY)
    if held != fd:
        os.dup2(held, fd)
        os.close(held)


def _standard_descriptors_held():
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            _hold(fd)


class StandardOutputLost(Exception):
    """What the program printed on standard output did not reach it: the
    run ends (run). Not an OSError, so that no handler of the program's own
    files takes it for one of theirs."""


class _Output:
    """Standard output whose first failed write ends the run."""

    def __init__(self, stream):
        self._stream = stream
        self.lost = None

    def write(self, text):
        try:
            return self._stream.write(text)
        except OSError as e:
            self._fail(e)

    def flush(self):
        try:
            self._stream.flush()
        except OSError as e:
            self._fail(e)

    def _fail(self, error):
        if self.lost is None:
            self.lost = write_reason(error)
            # The interpreter flushes its streams again as it ends: what is
            # left of the lines goes nowhere rather than into a second error.
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, self._stream.fileno())
            os.close(null)
        raise StandardOutputLost(self.lost)

    def __getattr__(self, name):
        return getattr(self._stream, name)


class _Diagnostics:
    """Standard error, written at once and never failing: a line nobody can
    receive is dropped."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        data = text.encode(self._stream.encoding or "utf-8", "backslashreplace")
        try:
            while data:
                data = data[os.write(2, data):]
        except OSError:
            pass
        return len(text)

    def flush(self):
        pass

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _text_stream(fd, stream):
    """The interpreter's stream of fd, or, when it started without fd, one
    on what holds it now."""
    if stream is not None:
        return stream
    import io
    return io.TextIOWrapper(io.FileIO(fd, "w", closefd=False), line_buffering=fd == 2)


def start():
    """Interrupts end the process by their signal; the standard descriptors
    are held and standard output and error behave as above."""
    for signum in INTERRUPTS:
        if _signal.getsignal(signum) != _signal.SIG_IGN:
            _signal.signal(signum, _end_by_signal)
    _signal.pthread_sigmask(_signal.SIG_UNBLOCK, [_signal.SIGINT])
    _standard_descriptors_held()
    sys.stdout = _Output(_text_stream(1, sys.stdout))
    sys.stderr = _Diagnostics(_text_stream(2, sys.stderr))


def _end(tool, status):
    """Ends the process with status once what it printed on standard output
    is flushed; lost, that is its line and status 1 (a failure's status
    stays)."""
    try:
        sys.stdout.flush()
    except StandardOutputLost:
        pass
    lost = getattr(sys.stdout, "lost", None)
    if lost is not None:
        sys.stderr.write("%s: cannot write the standard output: %s\n" % (tool, lost))
        status = status or 1
    sys.exit(status)


def call(tool, fn, *args):
    """fn(*args)'s value, once what it printed on standard output is
    flushed. When fn ends the process (sys.exit, as argparse's usage does)
    or its first line is lost there, the process ends as _end says."""
    try:
        value = fn(*args)
        sys.stdout.flush()
        return value
    except SystemExit as e:
        _end(tool, e.code)
    except StandardOutputLost:
        _end(tool, 1)


def run(tool, main, *args):
    """Ends the process with main(*args)'s status, as call and _end say:
    "TOOL: cannot write the standard output: REASON" and status 1 when what
    it printed there was lost."""
    _end(tool, call(tool, main, *args))
