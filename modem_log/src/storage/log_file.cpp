/*
 * Manages one log file from naming to deletion: it opens the file, gathers small writes in a 64
 * KiB buffer, copies other files in, and reads a date and kind out of the name. write() goes
 * through the buffer, while write_data(), write_raw() and copy() go straight to the descriptor, so
 * bytes still buffered reach the disk after theirs unless flush() runs first. size_ counts bytes
 * when they are accepted, buffered or not, and growth is passed on to the owning directory only
 * while dir_ is set. create() or create_unique() must succeed before data can be written, and
 * close() drains the buffer and returns the object to its unopened state.
 */
#include "modem_log/src/storage/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/runtime/dm_log.h"
#include "platform/bounded_read.h"
#include "platform/device_root.h"

namespace {

// Atomic because the hook may be set on one thread while another is writing; null means the real
// system call.
std::atomic<LogFile::WritevHook> g_writev_hook{nullptr};
std::atomic<LogFile::WriteHook> g_write_hook{nullptr};

bool is_digits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// The next piece of a FIFO opened without blocking, as its writer writes
// it: 0 at its writer's close, -1 with ENODATA when no writer held it at the
// first read (nothing can come), ETIMEDOUT past the deadline.
ssize_t read_fifo_piece(int fd, uint8_t* buf, size_t size, std::chrono::steady_clock::time_point deadline,
                        bool first) {
  // first stays true while waiting here, so a writer that closes without having written anything
  // also ends in ENODATA, not in an empty success.
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n > 0 || (n == 0 && !first)) return n;
    if (n == 0) {
      errno = ENODATA;
      return -1;
    }
    if (errno != EAGAIN && errno != EINTR) return -1;
    // The cast drops fractions of a millisecond, hence the +1 at poll(): with 4.7 ms left it waits
    // 5, not 4, and does not time out early. An interrupted poll() just loops and recomputes the
    // time left.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left) + 1) == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

bool starts_with(const std::string& s, const char* prefix) {
  size_t n = strlen(prefix);
  return s.size() >= n && s.compare(0, n, prefix) == 0;
}

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Index of the extension's dot when it lies at or after from, else npos.
size_t extension_at(const std::string& name, size_t from) {
  size_t dot = name.rfind('.');
  return (dot != std::string::npos && dot >= from) ? dot : std::string::npos;
}

}  // namespace

// Compares field by field from year down to suffix; the first difference decides, and equal times
// give true. With the same second, suffix 0 sorts before 1, and 2 before 10, since suffixes are
// compared as numbers.
bool LogFile::FileTime::operator<=(const FileTime& o) const {
  const int32_t a[] = {year, month, day, hour, minute, second, suffix};
  const int32_t b[] = {o.year, o.month, o.day, o.hour, o.minute, o.second, o.suffix};
  for (size_t i = 0; i < sizeof(a) / sizeof(a[0]); ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return true;
}

LogFile::LogFile(const std::string& name, CpDirectory* dir, LogType type, uint64_t size, bool removable)
    : dir_(dir), dir_path_(dir ? dir->path() : std::string()), name_(name), type_(type), size_(size), removable_(removable) {}

LogFile::LogFile(const std::string& name, CpDirectory* dir, const struct tm& t, bool removable)
    : dir_(dir), dir_path_(dir ? dir->path() : std::string()), name_(name), type_(LT_LOG), size_(0), removable_(removable) {
  // struct tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become 2024
  // and 1, matching the digits found in file names.
  time_.year = t.tm_year + 1900;
  time_.month = t.tm_mon + 1;
  time_.day = t.tm_mday;
  time_.hour = t.tm_hour;
  time_.minute = t.tm_min;
  time_.second = t.tm_sec;
}

LogFile::~LogFile() { close(); }

std::string LogFile::path() const { return dir_path_ + "/" + name_; }

// The path is copied so that path() keeps working after detach() has cleared the directory
// pointer.
void LogFile::set_dir(CpDirectory* dir) {
  dir_ = dir;
  dir_path_ = dir ? dir->path() : std::string();
}

// Fails when a file is already open, so a descriptor and its buffered bytes are not lost. The
// buffer is allocated only after open() succeeds; a failed call leaves the object unopened with
// errno from open().
int LogFile::create(int flags) {
  if (fd_ >= 0) return -1;
  int open_flags = flags | O_RDWR | O_CREAT | O_CLOEXEC;
  if (!(flags & O_APPEND)) open_flags |= O_EXCL;
  int fd = ::open(platform::device_path(path()), open_flags, 0644);
  if (fd < 0) return -1;
  fd_ = fd;
  buffer_.reset(new uint8_t[kBufferCapacity]);
  capacity_ = kBufferCapacity;
  buffered_ = 0;
  return 0;
}

int LogFile::create_unique(int flags, int first_suffix) {
  if (first_suffix <= 0) {
    if (create(flags) == 0) return 0;
    // Only a name already taken leads on to suffixes. Other errors would recur with each new name,
    // and an append open does not fail because the file exists.
    if (errno != EEXIST || (flags & O_APPEND)) return -1;
  }
  FileTime t;
  if (include_valid_time(name_.c_str(), name_.size(), t) != 0) return -1;
  const std::string base = name_;
  // The suffix goes before the extension that follows the time.
  size_t time_end = base.size();
  // Finds where the time ends, so that a dot before it is not taken for the extension. In
  // "md_20240102-030405.log" the underscore is at 2 and the time ends at 18, giving the stem
  // "md_20240102-030405" and the extension ".log".
  for (size_t pos = base.find('_'); pos != std::string::npos; pos = base.find('_', pos + 1)) {
    FileTime probe;
    if (base.size() - pos - 1 >= 15 && parse_time_string(base.c_str() + pos + 1, 15, probe) == 0 &&
        base[pos + 9] == '-') {
      time_end = pos + 16;
      break;
    }
  }
  size_t dot = extension_at(base, time_end);
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  for (int n = first_suffix > 0 ? first_suffix : 1; n < 1000; ++n) {
    // create() opens path(), which is built from name_, so each candidate has to be stored there
    // first: "md_20240102-030405-1.log", then "-2", up to "-999".
    name_ = stem + "-" + std::to_string(n) + ext;
    if (create(flags) == 0) {
      time_.suffix = n;
      return 0;
    }
    if (errno != EEXIST) break;
  }
  // On failure the object gets its old name back, and errno is kept across the string assignment
  // for the caller.
  int err = errno;
  name_ = base;
  errno = err;
  return -1;
}

// The buffer is written out before the descriptor goes. A second call finds fd_ at -1 and has
// nothing to write, which lets the destructor call this after an explicit close.
int LogFile::close() {
  if (fd_ >= 0) {
    if (buffered_ > 0) write_data(buffer_.get(), buffered_);
    ::close(fd_);
    fd_ = -1;
  }
  buffer_.reset();
  capacity_ = 0;
  buffered_ = 0;
  return 0;
}

ssize_t LogFile::write(const void* data, size_t len, bool count) {
  if (fd_ < 0) return -1;
  ssize_t result;
  // The comparison is strict, so the buffer never becomes completely full. With 65000 bytes held,
  // 500 more are buffered, while 600 would make 65600 and go out together with the held bytes in
  // one writev().
  if (buffered_ + len < capacity_) {
    memcpy(buffer_.get() + buffered_, data, len);
    buffered_ += static_cast<unsigned>(len);
    result = static_cast<ssize_t>(len);
  } else if (buffered_ > 0) {
    iovec iov[2] = {{buffer_.get(), buffered_}, {const_cast<void*>(data), len}};
    ssize_t w;
    do {
      w = ::writev(fd_, iov, 2);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
      result = w;
    } else if (static_cast<size_t>(w) >= buffered_) {
      // The held bytes were counted when they were accepted, so only the new ones are reported.
      // With 65000 held and 65300 written, the result is 300 and the caller still has the rest of
      // its data.
      result = w - static_cast<ssize_t>(buffered_);
      buffered_ = 0;
    } else {
      // Only part of the buffered bytes went out: keep the rest, take nothing.
      memmove(buffer_.get(), buffer_.get() + w, buffered_ - w);
      // With 65000 held and 60000 written, the remaining 5000 move to the front. Returning 0 tells
      // the caller that none of its data was taken.
      buffered_ -= static_cast<unsigned>(w);
      return 0;
    }
  } else {
    result = write_data(data, len);
  }
  if (result < 0) {
    int err = errno;
    ALOGE("%s: write file failed [%d(%s)]\n", "write", err, strerror(err));
    return err == ENOSPC ? -2 : result;
  }
  if (result > 0) {
    size_ += static_cast<uint64_t>(result);
    if (count && dir_) dir_->add_size(static_cast<uint64_t>(result));
  }
  return result;
}

// Repeats write() until everything is out, retrying after a signal. An error or a zero return ends
// the loop, so a failure shows as a count below len, not as a negative value. size_ is left to the
// callers.
ssize_t LogFile::write_data(const void* data, size_t len) {
  if (fd_ < 0) {
    ALOGE("%s: write file not opened [%d(%s)]\n", "write_data", errno, strerror(errno));
    return -1;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd_, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int LogFile::map_write_error(int err) {
  if (err == ENOSPC) return -2;
  if (err == ENOTCONN) return -3;
  return -1;
}

ssize_t LogFile::write_raw(const void* data, size_t len) {
  // Loaded once, so the test and the call see the same hook even if it is replaced meanwhile.
  WriteHook hook = g_write_hook.load();
  ssize_t n = hook ? hook(fd_, data, len) : write_data(data, len);
  if (n < 0) return map_write_error(errno);
  return n;
}

// Only an interrupted call is repeated. A short count is returned as it is, and the caller has to
// deal with the part of the array not yet written.
ssize_t LogFile::write_raw(const struct iovec* iov, int count) {
  WritevHook hook = g_writev_hook.load();
  ssize_t n;
  do {
    n = hook ? hook(fd_, iov, count) : ::writev(fd_, iov, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return map_write_error(errno);
  return n;
}

void LogFile::set_writev_hook(WritevHook hook) { g_writev_hook.store(hook); }

void LogFile::set_write_hook(WriteHook hook) { g_write_hook.store(hook); }

int LogFile::flush() {
  if (fd_ < 0 || buffered_ == 0) return 0;
  ssize_t n = write_data(buffer_.get(), buffered_);
  if (n == static_cast<ssize_t>(buffered_)) {
    buffered_ = 0;
    return 0;
  }
  ALOGE("%s: buffered log flush to disk failed. [%d(%s)]\n", "flush", errno, strerror(errno));
  return -1;
}

// Flushing first puts the buffered bytes into the file before any of it is overwritten. The file
// must not be open with O_APPEND, since Linux pwrite() then appends whatever the offset. size_
// does not change.
bool LogFile::write_data_to_offset(const void* data, size_t len, long offset) {
  if (flush() != 0) return false;
  ssize_t n = ::pwrite(fd_, data, len, offset);
  if (n != static_cast<ssize_t>(len)) {
    ALOGE("%s: write to offset error %d [%d(%s)]\n", "write_data_to_offset", static_cast<int>(n), errno,
          strerror(errno));
    return false;
  }
  return true;
}

// The directory is given the whole size, not the difference from the old one, so this suits a file
// it has not counted yet.
void LogFile::count_size(uint64_t size, bool count) {
  size_ = size;
  if (count && dir_) dir_->add_size(size);
}

void LogFile::add_size(uint64_t n) {
  size_ += n;
  if (dir_) dir_->add_size(n);
}

// Takes the size from the disk, which excludes bytes still in the buffer. On failure size_ keeps
// its value; the directory's total is not adjusted either way.
int LogFile::get_size() {
  struct stat st;
  int r = ::stat(platform::device_path(path()), &st);
  if (r == 0) size_ = static_cast<uint64_t>(st.st_size);
  return r;
}

int LogFile::copy(const char* source, bool count) {
  if (fd_ < 0) return -1;
  // Kernel files are read as the bounded reader reads them: a FIFO put in
  // the place of one is not waited for without a writer, and its writer is
  // waited for platform::kFifoWaitMs in all.
  int src = ::open(platform::device_path(source), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  // Non-blocking mode is needed to open a FIFO without waiting and for the timed reads that
  // follow. For anything else it is switched off again, so that plain read() calls block as usual.
  if (src >= 0 && (::fstat(src, &st) != 0 || (!S_ISFIFO(st.st_mode) && ::fcntl(src, F_SETFL, 0) != 0))) {
    const int err = errno;
    ::close(src);
    src = -1;
    errno = err;
  }
  if (src < 0) {
    ALOGE("%s: open %s error [%d(%s)]\n", "copy", source, errno, strerror(errno));
    return -1;
  }
  const bool fifo = S_ISFIFO(st.st_mode);
  // One deadline covers the whole copy, so a slow writer cannot gain a fresh wait with each piece.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(platform::kFifoWaitMs);
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[65536]);
  uint64_t copied = 0;
  int result = 0;
  for (bool first = true;; first = false) {
    ssize_t n = fifo ? read_fifo_piece(src, chunk.get(), 65536, deadline, first) : ::read(src, chunk.get(), 65536);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0) {
      result = -1;
      break;
    }
    ssize_t w = write_data(chunk.get(), static_cast<size_t>(n));
    if (w > 0) copied += static_cast<uint64_t>(w);
    if (w != n) {
      result = -1;
      break;
    }
  }
  const int err = errno;
  ::close(src);
  errno = err;
  // Bytes that reached the file are counted even when the copy failed part way, since they do
  // occupy space.
  size_ += copied;
  if (count && dir_ && copied) dir_->add_size(copied);
  return result;
}

bool LogFile::exists() const { return ::access(platform::device_path(path()), R_OK | W_OK) == 0; }

// Deletes under the directory passed in, not the stored dir_path_. A file that is already gone
// counts as removed. An open descriptor is not closed here, so the system frees the space only
// once it is.
int LogFile::remove(const std::string& dir_path) {
  std::string p = dir_path + "/" + name_;
  ALOGE("%s: start unlink %s\n", "remove", p.c_str());
  int r = ::unlink(platform::device_path(p));
  int err = errno;
  ALOGE("%s: unlink is complete,result is %d\n", "remove", r);
  if (r == 0 || err == ENOENT) {
    removed_ = true;
    return 0;
  }
  ALOGE("%s: delete %s error [%d(%s)]\n", "remove", p.c_str(), err, strerror(err));
  errno = err;
  return -1;
}

// Expects eight digits, one separator and six digits. The separator is not checked, which is left
// to the callers, nor are ranges, so month 13 passes. t is written only on success, and its suffix
// is not touched.
int LogFile::parse_time_string(const char* text, size_t len, FileTime& t) {
  if (len < 15) return -1;
  if (!is_digits(text, 8) || !is_digits(text + 9, 6)) return -1;
  auto num = [text](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  t.year = num(0, 4);
  t.month = num(4, 2);
  t.day = num(6, 2);
  t.hour = num(9, 2);
  t.minute = num(11, 2);
  t.second = num(13, 2);
  return 0;
}

// Tries each underscore in turn and takes the first one followed by a time, so prefixes may
// contain underscores themselves. Returns -1 when none fits.
int LogFile::include_valid_time(const char* name, size_t len, FileTime& t) {
  for (size_t pos = 0; pos < len; ++pos) {
    if (name[pos] != '_') continue;
    const char* s = name + pos + 1;
    size_t rest = len - pos - 1;
    if (rest < 15 || !is_digits(s, 8) || s[8] != '-' || !is_digits(s + 9, 6)) continue;
    if (parse_time_string(s, 15, t) != 0) continue;
    // A "-N" between the time and the extension numbers files of one second.
    t.suffix = 0;
    std::string n(name, len);
    size_t time_end = pos + 16;
    size_t dot = extension_at(n, time_end);
    size_t end = dot == std::string::npos ? len : dot;
    // At most nine digits are accepted, which keeps std::stoi() within int. In
    // "md_20240102-030405-12.log" the time ends at 18 and the dot is at 21, leaving two digits and
    // suffix 12; without a dot the digits must run to the end of the name.
    if (end > time_end + 1 && end - time_end - 1 <= 9 && name[time_end] == '-' &&
        is_digits(name + time_end + 1, end - time_end - 1)) {
      t.suffix = std::stoi(n.substr(time_end + 1, end - time_end - 1));
    }
    return 0;
  }
  return -1;
}

// The order of the tests matters: the extension is looked at before the prefix, so a dated "md_"
// name ending in ".dmp" is a dump, not a log. Names without a time keep the old time_, and the two
// fixed names are also marked as not removable.
void LogFile::get_type() {
  FileTime t;
  if (include_valid_time(name_.c_str(), name_.size(), t) != 0) {
    if (name_ == "modem_db.gz" || name_ == "sha1.txt") {
      type_ = LT_PARSE_LIB;
      removable_ = false;
    } else {
      type_ = LT_OTHER;
    }
    return;
  }
  time_ = t;
  if (ends_with(name_, ".dmp") || ends_with(name_, ".mem")) {
    type_ = LT_DUMP;
  } else if (starts_with(name_, "md_") || starts_with(name_, "ag_") || starts_with(name_, "sp_") ||
             starts_with(name_, "wcn_") || starts_with(name_, "gps_")) {
    type_ = LT_LOG;
  } else if (name_.find("_wiq_") != std::string::npos) {
    type_ = LT_IQ;
  } else if (starts_with(name_, "minidump_")) {
    type_ = LT_MINIDUMP;
  } else if (starts_with(name_, "sblock_") || starts_with(name_, "sbuf_") || starts_with(name_, "smsg_")) {
    type_ = LT_ZELM;
  } else {
    type_ = LT_OTHER;
  }
}

const char* LogFile::type_name(LogType type) {
  // Indexed by the LogType value, so the order must follow the enum.
  static const char* const names[] = {"LT_OTHER",    "LT_LOG",       "LT_ZELM",       "LT_DUMP",
                                      "LT_MINIDUMP", "LT_PARSE_LIB", "LT_SLEEP_LOG", "LT_IQ"};
  return (type >= 0 && type <= LT_IQ) ? names[type] : "LT_OTHER";
}
