// The log's writes never wait. A log file or FIFO that this process opens is
// an open file of its own, so it is opened non-blocking. A descriptor it was
// given (standard error, or one a log's name names: /dev/stderr, /dev/fd/N)
// is shared: the shell and the programs started beside this one write the
// same open file, and its status flags and offset are theirs too. O_NONBLOCK
// set there would make their writes fail where they expect them to wait, so
// it is never set; and a file they write at its offset must be written at
// that same offset, or one's lines are written over by the other's. So each
// kind is written by its own rule:
//
// - a pipe, a FIFO or a terminal, which a reader that does not read makes
//   wait, is opened again through /proc/self/fd/N, which gives this process
//   an open file of its own on the same pipe or terminal; that one is made
//   non-blocking (and closed once the descriptor is found to be another
//   file). A terminal's master side is not opened again (that would make a
//   new terminal);
// - a socket (stream or datagram) is sent to with MSG_DONTWAIT;
// - a regular file, the null device and other devices, which hold no write,
//   are written through the descriptor itself, with or without append as
//   its opener chose;
// - a descriptor that passes no write (closed, held path-only or read-only
//   by every program's start) is "closed", and nothing is written.
//
// Where a pipe or terminal cannot be opened again (no /proc, a terminal
// opened for exclusive use, or another user's), poll before the write stands
// in for it: it holds a write of a line longer than the room left, or one
// that another writer beat to that room.
#include "platform/log_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "platform/descriptor_name.h"

namespace platform {
namespace {

constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Writes as much of data as write_some takes now, retrying after
// interrupts; the count, and when it is short the failure's errno in
// *error.
template <typename WriteSome>
size_t write_now(const WriteSome& write_some, const char* data, size_t size, int* error) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write_some(data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    *error = n == 0 ? EIO : errno;
    break;
  }
  return done;
}

// Writes text whole or cut short, never waiting. A line cut short is ended
// by a line feed of its own before the next text, so that the next line
// starts a line. True when text was taken whole; *error says why not.
template <typename WriteSome>
bool write_line(const WriteSome& write_some, const std::string& text, bool* cut, int* error) {
  if (*cut && write_now(write_some, "\n", 1, error) != 1) return false;
  *cut = false;
  const size_t done = write_now(write_some, text.data(), text.size(), error);
  *cut = done > 0 && done < text.size();
  return done == text.size();
}

ssize_t poll_then_write(int fd, const char* data, size_t size) {
  struct pollfd p = {fd, POLLOUT, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready < 0) return -1;
  if (ready == 0 || (p.revents & POLLOUT) == 0) {
    // A pipe whose reader left says so to the write itself.
    if ((p.revents & (POLLERR | POLLHUP)) == 0) {
      errno = EAGAIN;
      return -1;
    }
  }
  return ::write(fd, data, size);
}

// The master side of a terminal answers for its number; opened again by
// its name it would be a new terminal.
bool is_terminal_master(int fd) {
  unsigned number = 0;
  return ::ioctl(fd, TIOCGPTN, &number) == 0;
}

// One descriptor of the process, written as the top of this file says; one
// for each descriptor, shared by standard error and every log that names
// it, so that their lines keep their order and a line cut short is ended
// whoever writes next.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}

  // True when text was taken whole; *error says why not (EBADF: the
  // descriptor passes no write).
  bool write(const std::string& text, int* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int flags = ::fcntl(fd_, F_GETFL);
    struct stat st;
    // A descriptor the program was started without is held by one that is
    // path-only or, without /proc, the null device open for reading.
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0 || ::fstat(fd_, &st) != 0) {
      *error = EBADF;
      return false;
    }
    if (!seen_ || st.st_dev != dev_ || st.st_ino != ino_ || st.st_rdev != rdev_ || flags != flags_) {
      follow(st, flags);
    } else if (way_ == Way::kPoll && S_ISFIFO(st.st_mode)) {
      open_own(st);  // a FIFO whose reader had left when it was first looked at may have one now
    }
    return write_line([this](const char* p, size_t n) { return write_some(p, n); }, text, &cut_, error);
  }

 private:
  enum class Way { kPlain, kOwn, kSocket, kPoll };

  // The descriptor is another file than last time (a test's capture, a
  // daemon's redirection), or its opener changed its flags: how it is
  // written now.
  void follow(const struct stat& st, int flags) {
    if (own_ >= 0) ::close(own_);
    own_ = -1;
    seen_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    rdev_ = st.st_rdev;
    flags_ = flags;
    cut_ = false;
    way_ = Way::kPlain;
    if ((flags & O_NONBLOCK) != 0) return;  // whoever shares it chose so
    if (S_ISSOCK(st.st_mode)) {
      way_ = Way::kSocket;
      return;
    }
    const bool terminal = S_ISCHR(st.st_mode) && ::isatty(fd_);
    if (!S_ISFIFO(st.st_mode) && !terminal) return;
    way_ = Way::kPoll;
    if (terminal && is_terminal_master(fd_)) return;
    open_own(st);
  }

  // This process's own open file of the pipe or terminal st, which is then
  // written; where it cannot be opened (a FIFO without a reader, no /proc),
  // the poll before each write stands in.
  void open_own(const struct stat& st) {
    const std::string name = "/proc/self/fd/" + std::to_string(fd_);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat own;
    if (fd >= 0 && ::fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino &&
        own.st_rdev == st.st_rdev) {
      own_ = fd;
      way_ = Way::kOwn;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }

  ssize_t write_some(const char* data, size_t size) const {
    switch (way_) {
      case Way::kOwn:
        return ::write(own_, data, size);
      case Way::kSocket:
        return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      case Way::kPoll:
        return poll_then_write(fd_, data, size);
      case Way::kPlain:
        break;
    }
    return ::write(fd_, data, size);
  }

  const int fd_;
  std::mutex mutex_;
  bool seen_ = false;      // guarded by mutex_
  dev_t dev_ = 0;          // guarded by mutex_: the file the descriptor was when last written
  ino_t ino_ = 0;          // guarded by mutex_
  dev_t rdev_ = 0;         // guarded by mutex_
  int flags_ = 0;          // guarded by mutex_: its status flags then
  Way way_ = Way::kPlain;  // guarded by mutex_
  int own_ = -1;           // guarded by mutex_: this process's own open file of that pipe or terminal
  bool cut_ = false;       // guarded by mutex_
};

// Never destroyed: a line may still be written while the process exits.
Descriptor& descriptor(int fd) {
  static std::mutex* const mutex = new std::mutex;
  static auto* const all = new std::map<int, std::unique_ptr<Descriptor>>;
  std::lock_guard<std::mutex> lock(*mutex);
  std::unique_ptr<Descriptor>& d = (*all)[fd];
  if (!d) d.reset(new Descriptor(fd));
  return *d;
}

bool is_fifo(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Why a line was lost, said once: the reader of a pipe or terminal that
// does not read, or, for any other failure, the write's own reason. what
// is what the failure names ("the log", or "" where the line has named
// it); lines, what is dropped.
std::string loss_reason(int error, const std::string& what, const std::string& lines) {
  if (error == EAGAIN || error == EWOULDBLOCK) {
    return "its reader does not keep up; " + lines + " it cannot take are dropped";
  }
  if (error == EPIPE) return "its reader left; " + lines + " are dropped";
  const std::string reason = error == EBADF ? "it is closed" : strerror(error);
  return "cannot write" + (what.empty() ? "" : " " + what) + ": " + reason + "; " + lines + " are dropped";
}

}  // namespace

// Standard error says each kind of its own losses once, on itself: before
// the first line it takes after it, where whoever reads it sees what is
// missing. One that passes no write says nothing.
bool write_standard_error(const std::string& text) {
  struct Loss {
    std::string why;
    bool said;
  };
  static std::mutex* const mutex = new std::mutex;
  static auto* const losses = new std::vector<Loss>;  // guarded by *mutex, in the order they came
  std::lock_guard<std::mutex> lock(*mutex);
  Descriptor& out = descriptor(STDERR_FILENO);
  int error = 0;
  for (Loss& loss : *losses) {
    if (loss.said) continue;
    if (!out.write(std::string(program_invocation_short_name) + ": standard error: " + loss.why + "\n", &error)) {
      return false;
    }
    loss.said = true;
  }
  if (out.write(text, &error)) return true;
  const std::string why = loss_reason(error, "", "lines");
  const bool known = std::any_of(losses->begin(), losses->end(), [&](const Loss& l) { return l.why == why; });
  if (error != EBADF && !known) losses->push_back({why, false});
  return false;
}

LogOutput::~LogOutput() {
  if (fd_ >= 0) ::close(fd_);
}

int LogOutput::open(const std::string& path, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int named = named_descriptor(path);
  // A standard descriptor the program was started without is held (it is
  // then "closed", above); another that is not open names no file at all.
  if (named > STDERR_FILENO && ::fcntl(named, F_GETFD) < 0) return -1;
  const int fd = named >= 0 ? -1 : ::open(path.c_str(), kOpenFlags | O_CREAT, 0666);
  // A FIFO with no reader fails a non-blocking open: it is not waited for.
  const bool no_reader = fd < 0 && named < 0 && errno == ENXIO && is_fifo(path);
  if (fd < 0 && named < 0 && !no_reader) return -1;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  named_ = named;
  path_ = path;
  name_ = name;
  cut_ = false;
  told_ = 0;
  if (no_reader) tell(kNoReader, "no reader has it open; log lines are dropped until one does");
  return 0;
}

void LogOutput::use_standard_error() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  named_ = -1;
  path_.clear();
}

bool LogOutput::write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty()) return write_standard_error(line);
  int error = 0;
  if (named_ >= 0) {
    if (descriptor(named_).write(line, &error)) return true;
  } else {
    // The next reader of a FIFO; never waited for, nor made anew where the
    // FIFO was removed.
    if (fd_ < 0) fd_ = ::open(path_.c_str(), kOpenFlags);
    if (fd_ < 0) return false;
    if (write_line([this](const char* p, size_t n) { return ::write(fd_, p, n); }, line, &cut_, &error)) return true;
  }
  if (error == EAGAIN || error == EWOULDBLOCK) {
    tell(kSlowReader, loss_reason(error, "the log", "log lines"));
  } else if (error == EPIPE) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    cut_ = false;  // the next reader starts at a line
    tell(kReaderLeft, loss_reason(error, "the log", "log lines"));
  } else {
    tell(kWriteFailed, loss_reason(error, "the log", "log lines"));
  }
  return false;
}

// Once per kind of loss for the log named: a log that fails at every line
// (a full device) would otherwise fill standard error in its place. Called
// with mutex_ held.
void LogOutput::tell(Loss loss, const std::string& why) {
  if ((told_ & loss) != 0) return;
  told_ |= loss;
  write_standard_error(std::string(program_invocation_short_name) + ": " + name_ + ": " + why + "\n");
}

}  // namespace platform
