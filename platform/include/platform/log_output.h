// Where a program's log lines go: a file or FIFO it was told to use
// (DEVICE_LOG, a simulator's --log), or standard error. A log is a record
// for whoever reads it, never a reason to stop serving: no write waits, a
// line the reader cannot take now is dropped, and each kind of loss is said
// once on standard error, "PROGRAM: NAME: WHY; ...":
//
// - a FIFO that no reader has open yet is not waited for: its lines are
//   dropped until one opens it ("no reader has it open; log lines are
//   dropped until one does");
// - a reader that does not read, or not as fast as the lines come (a
//   paused pager, `sleep 900 < FIFO`): the lines its pipe cannot take are
//   dropped ("its reader does not keep up; log lines it cannot take are
//   dropped");
// - a reader that left: the lines are dropped, and the next reader gets
//   them from its open on ("its reader left; log lines are dropped");
// - a write that fails (a full disk, a standard descriptor the program was
//   started without named as the log): the line is dropped and the next
//   one tried ("cannot write the log: No space left on device; log lines
//   are dropped", "cannot write the log: it is closed; ...").
//
// Whatever standard error is (a file, a pipe, a FIFO, a terminal, a socket
// of either kind, the null device, or closed), no write to it waits: a
// terminal or pipe whose reader does not read (a stopped `script`, a
// terminal stopped with ^S) costs the lines it cannot take now, like a
// FIFO. Each kind of its losses is said once on standard error itself,
// before the first line it takes after it ("PROGRAM: standard error: its
// reader does not keep up; lines it cannot take are dropped", "...: its
// reader left; lines are dropped"). A log named for one of
// the process's own descriptors (/dev/stderr, /dev/stdout, /dev/fd/N,
// /proc/self/fd/N) is that descriptor, written the same way and by its
// opener's rules: a file the shell opened without append (`2>file`) is
// written at its offset, which the shell's own writes share, so neither
// writes over the other. Lines keep their order on every kind.
#pragma once

#include <stddef.h>

#include <mutex>
#include <string>

namespace platform {

class LogOutput {
 public:
  LogOutput() = default;  // standard error
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // Sends the lines to path from now on, opened for appending and created
  // when it is not there, or the descriptor it names (see above); name is what the lines said on standard error
  // call it ("DEVICE_LOG /tmp/log", "/tmp/calls.log"). 0, or -1 with errno
  // set when it cannot be opened, the lines then going where they went. A
  // FIFO without a reader opens (see above).
  int open(const std::string& path, const std::string& name);
  // Sends the lines to standard error again.
  void use_standard_error();
  // Writes one line, its line feed included, in one write that never
  // waits; true when the log took it whole. A line cut short (a pipe with
  // room for its start only) is ended by the next line that is taken.
  bool write(const std::string& line);

 private:
  enum Loss : unsigned { kNoReader = 1, kSlowReader = 2, kReaderLeft = 4, kWriteFailed = 8 };
  void tell(Loss loss, const std::string& why);

  std::mutex mutex_;
  std::string path_;     // guarded by mutex_: empty while the lines go to standard error
  std::string name_;     // guarded by mutex_
  int fd_ = -1;          // guarded by mutex_: -1 while its FIFO has no reader, or path_ names a descriptor
  int named_ = -1;       // guarded by mutex_: the descriptor path_ names, or -1
  bool cut_ = false;     // guarded by mutex_: the last line written was cut short
  unsigned told_ = 0;    // guarded by mutex_: the losses said, a Loss each
};

// Writes text to standard error without waiting and without changing how
// standard error behaves for the processes that share it; true when it was
// taken whole. Each kind of its losses is said once (above). For lines the program says beside its log (a loss above, a
// setting it cannot use).
bool write_standard_error(const std::string& text);

}  // namespace platform
