// Reading a file whose format has a largest size: never more than that is
// read, so an endless file (/dev/zero, /dev/urandom, a link to either) or a
// huge one costs no more memory or time than the largest file that can be
// valid. A setting or kernel file that a test made a FIFO is read while its
// writer writes, within a bounded wait, so a writer that never comes or
// never closes cannot hold the reader. Header-only, so the host layer's own
// libraries (properties, the log, file-system figures) and the tools' reader
// share it without a link.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace platform {

enum class BoundedRead {
  kRead,      // the whole file, at most max bytes
  kTooLarge,  // more than max bytes are there
  kFailed,    // errno says why (EISDIR for a folder)
};

// Reads fd to its end into *bytes, but never more than max + 1 bytes.
inline BoundedRead read_bounded(int fd, size_t max, std::string* bytes) {
  bytes->clear();
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return BoundedRead::kFailed;
    }
    // A regular file tells its size: a huge one is refused unread. Files
    // of the kernel's own (/proc) say 0 and are read as any stream.
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > max) return BoundedRead::kTooLarge;
  }
  char buf[65536];
  for (;;) {
    const size_t room = max - bytes->size() + 1;  // one byte past the bound tells it is passed
    const ssize_t n = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return BoundedRead::kFailed;
    if (n == 0) return BoundedRead::kRead;
    bytes->append(buf, static_cast<size_t>(n));
    if (bytes->size() > max) {
      bytes->clear();
      return BoundedRead::kTooLarge;
    }
  }
}

// The longest a FIFO's reader waits for its writer to write and close it.
constexpr int kFifoWaitMs = 1000;

// Reads the FIFO fd, opened with O_NONBLOCK, as its writer writes it: up to
// the writer's close (its end of file), never more than max + 1 bytes, and
// within kFifoWaitMs in all. kRead with *bytes; kTooLarge; or kFailed with
// *bytes empty and errno ENODATA when no writer held the FIFO open (nothing
// can come), ETIMEDOUT when the writer did not close it within the wait
// (what came of it is dropped: a part of a file is no file), or the read's.
// *came, when given, tells whether any byte came, kept or dropped: kRead
// without one is a writer that closed before this reader got a byte, and a
// wait without one was a writer that held the FIFO and wrote nothing.
inline BoundedRead read_bounded_fifo(int fd, size_t max, std::string* bytes, bool* came = nullptr) {
  using Clock = std::chrono::steady_clock;
  bytes->clear();
  if (came) *came = false;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kFifoWaitMs);
  char buf[65536];
  for (bool first = true;; first = false) {
    const size_t room = max - bytes->size() + 1;
    const ssize_t n = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
    if (n > 0) {
      if (came) *came = true;
      bytes->append(buf, static_cast<size_t>(n));
      if (bytes->size() <= max) continue;
      bytes->clear();
      return BoundedRead::kTooLarge;
    }
    if (n == 0 && !first) return BoundedRead::kRead;
    if (n == 0) {
      errno = ENODATA;  // no writer has it open: nothing can come
      break;
    }
    if (errno != EAGAIN && errno != EINTR) break;
    // A writer holds it open: wait for its bytes or its close.
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left) + 1) == 0) {
      errno = ETIMEDOUT;
      break;
    }
  }
  bytes->clear();
  return BoundedRead::kFailed;
}

// Opens path for reading and reads it as above (a FIFO as read_bounded_fifo
// does, without waiting for a writer to open it); kFailed with errno when it
// cannot be opened.
inline BoundedRead read_bounded_file(const char* path, size_t max, std::string* bytes) {
  bytes->clear();
  const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return BoundedRead::kFailed;
  struct stat st;
  BoundedRead r = BoundedRead::kFailed;
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    r = read_bounded_fifo(fd, max, bytes);
  } else if (::fcntl(fd, F_SETFL, 0) == 0) {  // any other file is read as it comes
    r = read_bounded(fd, max, bytes);
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return r;
}

}  // namespace platform
