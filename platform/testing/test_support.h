// Helpers shared by the tests of every deliverable: temporary device roots,
// waiting for an effect with a deadline, files, and programs run as processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The folder that temporary folders go in: TMPDIR, or /tmp when it is unset
// or empty.
std::string temp_root();

// A fresh folder under temp_root(), removed with everything in it when the
// object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel, without a doubled slash for a phone path ("/dev/x").
  std::string operator/(const std::string& rel) const;

 private:
  friend const TempDir& process_dir(const std::string& name);
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The folder of a long-lived process that cannot destroy a TempDir at its
// end (a fuzz target: libFuzzer leaves by exit() or _Exit()): temp_root()/
// NAME.PID, made empty on the first call (which names it) and removed with
// everything in it when the process calls exit(); a forked child's exit
// leaves it alone. From then on TMPDIR names it, so the temporary folders
// the process (and its children) make later go with it. A process cut short
// (a sanitizer report, a time-out, a signal) cannot remove its folder: the
// next process of the same NAME removes every NAME.PID whose process has
// ended. Never destroyed.
const TempDir& process_dir(const std::string& name);

// How long a test waits for an effect, or for a program or a call to end,
// before it takes it for lost. An idle machine gets there in a small part of
// it; one that runs the suite on two cores beside other work, under the
// sanitizers, may take tens of times as long. A test that passes never waits
// it out, so it costs nothing there. It is the hang check of the wait it
// caps, and nothing more: a time measured across such a wait can never pass
// the wait's cap, so no bound on it tells a fault. A deadline under test is
// bounded by the nearest wrong value (the default an option replaces, a
// second wait, a busy loop) with room for load, or by what load cannot
// change (how many waits or retries, in what order).
inline constexpr std::chrono::milliseconds kPatience{60000};

// Polls pred every 10 ms until it holds or the time is up.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kPatience);
// Reads the non-blocking descriptor fd into *heard until it holds text or
// the time is up: a reader of a log FIFO that waits for one line.
bool hear(int fd, std::string* heard, const std::string& text, std::chrono::milliseconds timeout = kPatience);

bool file_exists(const std::string& path);
std::string read_file(const std::string& path);  // "" when unreadable
// Creates the parent folders as needed; false on failure.
bool write_file(const std::string& path, const std::string& data);
bool make_dirs(const std::string& path);
// Names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& path);

// How many times part is in text (overlapping ones too).
size_t occurrences(const std::string& text, const std::string& part);

// Two lower-case hexadecimal digits per byte.
std::string hex(const std::string& bytes);

// Names a shared library defines for the dynamic linker (nm -D
// --defined-only); empty, with a line on standard error, when nm fails.
std::set<std::string> exported_symbols(const std::string& library);

// Directory of the running test program (where its sibling programs are built).
std::string self_dir();

// The memory the process pid holds now (its resident size), in KiB; 0 when
// it has ended. A test waiting on a process that should stay small stops
// waiting once this passes its bound, instead of letting it grow.
long resident_kib(pid_t pid);

// Whether the process pid waits in the open of a FIFO for its other end (a
// writer started before its reader, as `printf ... > FIFO &` is): a test
// waits for it before it starts the reader.
bool waits_for_fifo_partner(pid_t pid);

// Whether the thread tid of this process sleeps in a poll that waits (not
// one that only looks): a reader that waits for its writer, which a test
// can then answer while it waits.
bool waits_in_poll(pid_t tid);

// The threads of this process now, by id.
std::set<pid_t> thread_ids();
// The threads of this process that are not in before and still run. A
// thread whose exit is under way is not among them: the kernel marks it
// exiting (or it is a zombie, or its entry is gone) before it wakes a
// thread that joins it, so right after a join returns the thread joined
// is never listed, however busy the machine.
std::vector<pid_t> threads_running_beside(const std::set<pid_t>& before);

// A program run as a child process with extra environment settings.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (a path) with env added to this process's environment.
  // stdout_path / stderr_path redirect the streams when not empty.
  bool start(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env = {},
             const std::string& stdout_path = "", const std::string& stderr_path = "");
  pid_t pid() const { return pid_; }
  bool running();
  // Sends sig and waits for the end; returns the wait status (-1 if none).
  int stop(int sig = 15, std::chrono::milliseconds timeout = kPatience);
  // Waits for the end without a signal; -1 on time-out.
  int wait(std::chrono::milliseconds timeout = kPatience);
  // The most memory the process held at once (its peak resident size) as
  // last seen by running() or wait(), in KiB; 0 before either.
  long peak_kib() const { return peak_kib_; }
  // The memory the running process holds now, as resident_kib() below.
  long resident_kib() const { return pid_ > 0 ? testing_support::resident_kib(pid_) : 0; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  long peak_kib_ = 0;
};

// Runs a program to its end; returns its exit status (or 128 + signal, -1 on failure).
int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        std::string* out = nullptr, std::chrono::milliseconds timeout = kPatience);

// Runs argv as run() does, with its standard output a pipe whose reader left
// before it wrote (`... | head -0` once head has gone) and its standard error
// into err_path; its exit status as run() gives it (-1 also when argv[0]
// cannot be run).
int run_into_left_pipe(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& err_path, std::chrono::milliseconds timeout = kPatience);

// The processor time (user and system) of the child processes that this
// process waited for while fn ran: what their runs cost, which tells a run
// that stopped from one that worked on to its end however loaded the machine
// is, as a wall time cannot.
std::chrono::microseconds cpu_of_children(const std::function<void()>& fn);

// argv run with every file it writes limited to bytes (RLIMIT_FSIZE, with
// SIGXFSZ ignored): a write past them fails with EFBIG, as one on a disk
// that fills fails, and what the run left stays on the real disk to look at.
std::vector<std::string> with_file_size_limit(std::vector<std::string> argv, size_t bytes);

// argv run in a mount namespace of its own in which folder is read-only (a
// bind mount of itself): a folder the run cannot write into, whoever runs
// it, root too. Empty when this host gives no mount namespace (the caller
// skips).
std::vector<std::string> with_read_only_folder(std::vector<std::string> argv, const std::string& folder);

// Runs fn in a forked child process and returns the lines it returns (fn
// may then change the child's standard descriptors, its settings and its
// signals freely). A reader without bound grows the child, not this test:
// the child is stopped once it has grown by more than 256 MiB from what it
// was given at its start (this test's own memory, which a sanitizer's
// quarantine makes grow), or once it has run longer than any wait it makes
// could take; the lines then say which.
std::vector<std::string> in_child(const std::function<std::vector<std::string>()>& fn);

// Starts fn in a child process that has dropped to uid and gid 65534 (the
// caller must be root); the child exits with fn's result. Only system calls
// may be used in fn: the parent may have other threads.
pid_t spawn_as_nobody(const std::function<int()>& fn);
// The child's exit status, or -1 when it has not ended in time (it is then
// killed).
int wait_child(pid_t pid, std::chrono::milliseconds timeout = kPatience);

}  // namespace testing_support
