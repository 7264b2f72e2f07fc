// Reading a file whose format has a largest size: never more than that is
// read, so an endless file (/dev/zero, /dev/urandom, a link to either) or a
// huge one costs no more memory or time than the largest file that can be
// valid. Header-only, so the host layer's own libraries (properties, the
// log, file-system figures) and the tools' reader share it without a link.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Opens path for reading and reads it as above; kFailed with errno when it
// cannot be opened.
inline BoundedRead read_bounded_file(const char* path, size_t max, std::string* bytes) {
  bytes->clear();
  const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return BoundedRead::kFailed;
  const BoundedRead r = read_bounded(fd, max, bytes);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return r;
}

}  // namespace platform
