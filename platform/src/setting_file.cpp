// A FIFO named by a setting is read while its writer writes, within the
// bounded wait. A writer that holds it open and writes nothing would make
// every read wait that long, and a daemon reads its settings on every call:
// so once a wait came to nothing, the process keeps the FIFO's read end open
// and reads it again only when its writer has written or closed it (a poll
// that does not wait). The silent writer costs one wait in all, and a writer
// that writes its table later, and closes it, still finds a reader that
// keeps the bytes for the next read.
#include "platform/setting_file.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace platform {

namespace {

// Why a FIFO served no table, beyond a read's errno.
enum class FifoFailure {
  kNone,
  kNoWriter,   // nobody held it open: nothing could come
  kNotClosed,  // its writer did not write it whole and close it in time
  kNoByte,     // its writer closed it before this reader got a byte
};

std::string fifo_reason(FifoFailure why) {
  switch (why) {
    case FifoFailure::kNoWriter:
      return "a FIFO that no writer holds open, so nothing was read";
    case FifoFailure::kNotClosed:
      return "a FIFO whose writer did not write it whole and close it within " + std::to_string(kFifoWaitMs) + " ms";
    case FifoFailure::kNoByte:
      return "a FIFO whose writer closed it before this reader got a byte (another reader took them, or it wrote none)";
    case FifoFailure::kNone:
      break;
  }
  return std::string();
}

// A FIFO setting as this process reads it. Its readers take turns: two
// threads reading at once would split its bytes between them, and one that
// comes while another waits for a silent writer waits no longer than that.
struct FifoSetting {
  std::mutex mutex;
  int held = -1;       // guarded by mutex: the read end kept since a wait that came to nothing
  dev_t dev = 0;       // guarded by mutex: the FIFO held
  ino_t ino = 0;       // guarded by mutex
  bool torn = false;   // guarded by mutex: a file's first bytes were dropped from held, so what
                       // comes before its writer's close is no whole file
};

// The FIFO settings this process has read, by path: a handful of names,
// kept for the process's life.
FifoSetting& fifo_setting(const std::string& path) {
  static std::mutex mutex;
  static auto* settings = new std::map<std::string, std::unique_ptr<FifoSetting>>;  // never destroyed: used up to the exit
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<FifoSetting>& s = (*settings)[path];
  if (!s) s.reset(new FifoSetting);
  return *s;
}

// Closes fd, errno kept.
void close_keeping_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

void release(FifoSetting& s) {
  if (s.held >= 0) close_keeping_errno(s.held);
  s.held = -1;
  s.torn = false;
}

// The first read of a FIFO, or the first since its held read end was let go:
// fd is a fresh read end, closed here or kept as the held one.
BoundedRead read_fresh(FifoSetting& s, int fd, const struct stat& st, size_t max, std::string* bytes,
                       FifoFailure* why) {
  bool came = false;
  const BoundedRead r = read_bounded_fifo(fd, max, bytes, &came);
  if (r == BoundedRead::kFailed && errno == ETIMEDOUT) {
    s.held = fd;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.torn = came;
    *why = FifoFailure::kNotClosed;
    return r;
  }
  close_keeping_errno(fd);
  if (r == BoundedRead::kFailed && errno == ENODATA) *why = FifoFailure::kNoWriter;
  if (r == BoundedRead::kRead && !came) {
    // An empty table only looks like one: its bytes went to another reader.
    *why = FifoFailure::kNoByte;
    errno = ENODATA;
    return BoundedRead::kFailed;
  }
  return r;
}

// A read of the held read end, once its writer has written or closed it.
BoundedRead read_held(FifoSetting& s, size_t max, std::string* bytes, FifoFailure* why) {
  struct pollfd p = {s.held, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) {
    errno = ETIMEDOUT;  // the writer is as silent as it was when the wait ran out
    *why = FifoFailure::kNotClosed;
    return BoundedRead::kFailed;
  }
  bool came = false;
  BoundedRead r = read_bounded_fifo(s.held, max, bytes, &came);
  if (r == BoundedRead::kFailed && errno == ETIMEDOUT) {
    s.torn = s.torn || came;
    *why = FifoFailure::kNotClosed;
    return r;
  }
  // Its writer closed it (or the read failed): the next read opens it afresh.
  const bool torn = s.torn;
  release(s);
  if (r == BoundedRead::kRead && torn) {
    bytes->clear();  // the end of a file whose start was dropped
    errno = ETIMEDOUT;
    r = BoundedRead::kFailed;
  }
  if (r == BoundedRead::kFailed && (errno == ETIMEDOUT || errno == ENODATA)) {
    *why = torn ? FifoFailure::kNotClosed : FifoFailure::kNoByte;
  }
  return r;
}

// Reads the FIFO at path through fd, a fresh read end opened with
// O_NONBLOCK (st its status), which it closes or keeps.
BoundedRead read_fifo(const std::string& path, int fd, const struct stat& st, size_t max, std::string* bytes,
                      FifoFailure* why) {
  FifoSetting& s = fifo_setting(path);
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.held >= 0 && (s.dev != st.st_dev || s.ino != st.st_ino)) release(s);  // the path names another FIFO now
  if (s.held < 0) return read_fresh(s, fd, st, max, bytes, why);
  close_keeping_errno(fd);
  return read_held(s, max, bytes, why);
}

}  // namespace

BoundedRead read_setting_file(const SettingFile& file, const std::string& path, std::string* bytes) {
  bytes->clear();
  FifoFailure why = FifoFailure::kNone;
  BoundedRead r = BoundedRead::kFailed;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    r = read_fifo(path, fd, st, file.max_bytes, bytes, &why);
  } else if (fd >= 0) {
    if (::fcntl(fd, F_SETFL, 0) == 0) r = read_bounded(fd, file.max_bytes, bytes);  // any other file is read as it comes
    close_keeping_errno(fd);
  }
  if (r == BoundedRead::kRead || (r == BoundedRead::kFailed && errno == ENOENT)) return r;
  const int saved = errno;
  const std::string head = std::string(file.setting) + " " + path + ": ";
  if (r == BoundedRead::kTooLarge) {
    log_setting_once(head + "more than " + std::to_string(file.max_bytes) + " bytes, larger than any " + file.format +
                     " can be; " + file.fallback);
  } else if (why != FifoFailure::kNone) {
    log_setting_once(head + fifo_reason(why) + "; " + file.fallback);
  } else {
    log_setting_once(head + "cannot read: " + strerror(saved) + "; " + file.fallback);
  }
  errno = saved;
  return r;
}

void log_setting_once(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string>* told = new std::set<std::string>;  // never destroyed: used up to the exit
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!told->insert(line).second) return;
  }
  __android_log_write(ANDROID_LOG_ERROR, "platform", line.c_str());
}

}  // namespace platform
