// The log's writes never wait. A log file or FIFO that this process opens is
// an open file of its own, so it is opened non-blocking. Standard error is
// shared: the shell and the programs started beside this one write the same
// open file, and its status flags are theirs too, so O_NONBLOCK set there
// would make their writes fail where they expect them to wait. It is never
// set: a pipe or FIFO on standard error is opened again through
// /proc/self/fd/2, which gives this process an open file of its own on the
// same pipe, made non-blocking (and closed once standard error is found to
// be another file); a socket is sent to with MSG_DONTWAIT; a terminal is
// written only when poll says it takes bytes now; a file or a device such
// as the null device never holds a write. Where the pipe cannot be opened
// again (no /proc), poll before the write stands in for it, which another
// writer of the same pipe can still beat to the last room.
#include "platform/log_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Standard error, written as the top of this file says; one for the process.
class StandardError {
 public:
  bool write(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    struct stat st;
    // The null device held for a closed standard error is open for reading.
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(STDERR_FILENO, &st) != 0) return false;
    if (!seen_ || st.st_dev != dev_ || st.st_ino != ino_) follow(st, flags);
    int error = 0;
    return write_line([this](const char* p, size_t n) { return write_some(p, n); }, text, &cut_, &error);
  }

 private:
  enum class Way { kPlain, kOwnPipe, kSocket, kPoll };

  // Standard error is another file than last time (a test's capture, a
  // daemon's redirection): how it is written now.
  void follow(const struct stat& st, int flags) {
    if (own_ >= 0) ::close(own_);
    own_ = -1;
    seen_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    cut_ = false;
    way_ = Way::kPlain;
    if ((flags & O_NONBLOCK) != 0) return;  // whoever shares it chose so
    if (S_ISSOCK(st.st_mode)) {
      way_ = Way::kSocket;
    } else if (S_ISFIFO(st.st_mode)) {
      own_ = ::open("/proc/self/fd/2", O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      way_ = own_ >= 0 ? Way::kOwnPipe : Way::kPoll;
    } else if (::isatty(STDERR_FILENO)) {
      way_ = Way::kPoll;
    }
  }

  ssize_t write_some(const char* data, size_t size) const {
    switch (way_) {
      case Way::kOwnPipe:
        return ::write(own_, data, size);
      case Way::kSocket:
        return ::send(STDERR_FILENO, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      case Way::kPoll:
        return poll_then_write(STDERR_FILENO, data, size);
      case Way::kPlain:
        break;
    }
    return ::write(STDERR_FILENO, data, size);
  }

  std::mutex mutex_;
  bool seen_ = false;        // guarded by mutex_
  dev_t dev_ = 0;            // guarded by mutex_: the file standard error was when last written
  ino_t ino_ = 0;            // guarded by mutex_
  Way way_ = Way::kPlain;    // guarded by mutex_
  int own_ = -1;             // guarded by mutex_: this process's own open file of that pipe
  bool cut_ = false;         // guarded by mutex_
};

// Never destroyed: a line may still be written while the process exits.
StandardError& standard_error() {
  static StandardError* const out = new StandardError;
  return *out;
}

bool is_fifo(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A descriptor the program was started without is held by one that passes
// no write (program_start.cpp): a path-only one that no name opens again,
// or, without /proc, the null device open for reading, which its name would
// open again for writing, the lines then going nowhere without a word.
// Either is a descriptor the log cannot write, as is one opened for reading.
bool names_closed_descriptor(const std::string& path) {
  const int fd = named_descriptor(path);
  if (fd < 0) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

}  // namespace

bool write_standard_error(const std::string& text) { return standard_error().write(text); }

LogOutput::~LogOutput() {
  if (fd_ >= 0) ::close(fd_);
}

int LogOutput::open(const std::string& path, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool closed = names_closed_descriptor(path);
  const int fd = closed ? -1 : ::open(path.c_str(), kOpenFlags | O_CREAT, 0666);
  // A FIFO with no reader fails a non-blocking open: it is not waited for.
  const bool no_reader = fd < 0 && !closed && errno == ENXIO && is_fifo(path);
  if (fd < 0 && !closed && !no_reader) return -1;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  name_ = name;
  closed_ = closed;
  cut_ = false;
  told_ = 0;
  if (no_reader) tell(kNoReader, "no reader has it open; log lines are dropped until one does");
  return 0;
}

void LogOutput::use_standard_error() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  closed_ = false;
}

bool LogOutput::write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty()) return write_standard_error(line);
  if (closed_) {
    tell(kWriteFailed, "cannot write the log: it is closed; log lines are dropped");
    return false;
  }
  return write_file(line);
}

// Called with mutex_ held.
bool LogOutput::write_file(const std::string& line) {
  // The next reader of a FIFO; never waited for, nor made anew where the
  // FIFO was removed.
  if (fd_ < 0) fd_ = ::open(path_.c_str(), kOpenFlags);
  if (fd_ < 0) return false;
  int error = 0;
  if (write_line([this](const char* p, size_t n) { return ::write(fd_, p, n); }, line, &cut_, &error)) return true;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    tell(kSlowReader, "its reader does not keep up; log lines it cannot take are dropped");
  } else if (error == EPIPE) {
    ::close(fd_);
    fd_ = -1;
    cut_ = false;  // the next reader starts at a line
    tell(kReaderLeft, "its reader left; log lines are dropped");
  } else {
    tell(kWriteFailed, std::string("cannot write the log: ") + strerror(error) + "; log lines are dropped");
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
