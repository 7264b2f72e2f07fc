// One file of the log tree: its name, kind, the time in its name, the bytes it
// holds, and while open a descriptor with a 64 KiB write-behind buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include <memory>
#include <string>

class CpDirectory;

class LogFile {
 public:
  enum LogType {
    LT_OTHER = 0,
    LT_LOG = 1,
    LT_ZELM = 2,
    LT_DUMP = 3,
    LT_MINIDUMP = 4,
    LT_PARSE_LIB = 5,
    LT_SLEEP_LOG = 6,
    LT_IQ = 7,
  };

  // Time written in a file name. Files made in the same second carry a
  // suffix ("-1", "-2", ... before the extension), which orders them after the
  // unsuffixed one.
  struct FileTime {
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t suffix = 0;

    // True when this time is earlier than or equal to the other.
    bool operator<=(const FileTime& other) const;
  };

  static constexpr unsigned kBufferCapacity = 65536;

  LogFile(const std::string& name, CpDirectory* dir, LogType type, uint64_t size, bool removable);
  LogFile(const std::string& name, CpDirectory* dir, const struct tm& time, bool removable);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens the file, creating it. An existing file is refused (O_EXCL) unless
  // flags ask for appending, which keeps what it holds.
  int create(int flags);
  // As create; when a dated name is taken (EEXIST), the next free name with
  // "-1", "-2", ... before the extension is used instead. A first suffix
  // above 0 skips the plain name and the lower suffixes.
  int create_unique(int flags, int first_suffix = 0);
  int close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Buffered append; the count of bytes of data taken, or negative (-2 when
  // the medium is full). With count set the directory learns the growth.
  ssize_t write(const void* data, size_t len, bool count);
  // Unbuffered; the bytes written (fewer on failure), -1 when not open.
  ssize_t write_data(const void* data, size_t len);
  // As write_data; failures are -2 (ENOSPC), -3 (ENOTCONN) or -1.
  ssize_t write_raw(const void* data, size_t len);
  // One writev() of the array; the I/O thread's path. Neither the buffer
  // nor the size is touched.
  ssize_t write_raw(const struct iovec* iov, int count);
  int flush();
  bool write_data_to_offset(const void* data, size_t len, long offset);

  void count_size(uint64_t size, bool count);
  void add_size(uint64_t n);
  int get_size();
  // Appends the whole file at the phone path source (a kernel file: a FIFO
  // there is read only while a writer holds it, within platform::kFifoWaitMs);
  // 0, or -1 with errno.
  int copy(const char* source, bool count);
  bool exists() const;
  // Whether remove() has deleted the file (exists() also sees deletions by
  // others, at the price of a system call).
  bool removed() const { return removed_; }
  int remove(const std::string& dir_path);

  void get_type();
  static int include_valid_time(const char* name, size_t len, FileTime& time);
  static int parse_time_string(const char* text, size_t len, FileTime& time);

  CpDirectory* dir() const { return dir_; }
  void set_dir(CpDirectory* dir);
  // As set_dir, without reading the directory object (other threads).
  void set_dir(CpDirectory* dir, const std::string& dir_path) {
    dir_ = dir;
    dir_path_ = dir_path;
  }
  // The directory object is going away; the file keeps its path.
  void detach() { dir_ = nullptr; }
  const std::string& name() const { return name_; }
  std::string path() const;
  const std::string& dir_path() const { return dir_path_; }
  LogType type() const { return type_; }
  void set_type(LogType type) { type_ = type; }
  const FileTime& time() const { return time_; }
  uint64_t size() const { return size_; }
  bool removable() const { return removable_; }
  void set_removable(bool removable) { removable_ = removable; }
  unsigned buffered() const { return buffered_; }

  // Test seam: replaces the writev() of write_raw(iov, count), which the I/O
  // thread calls. Null restores the system call.
  using WritevHook = ssize_t (*)(int fd, const struct iovec* iov, int count);
  static void set_writev_hook(WritevHook hook);
  // Test seam: replaces the writes of write_raw(data, len), which the I/Q
  // storage thread calls. Null restores the plain writes.
  using WriteHook = ssize_t (*)(int fd, const void* data, size_t len);
  static void set_write_hook(WriteHook hook);

  static const char* type_name(LogType type);

 private:
  static int map_write_error(int err);

  CpDirectory* dir_;
  std::string dir_path_;
  std::string name_;
  LogType type_;
  FileTime time_;
  uint64_t size_;
  int fd_ = -1;
  std::unique_ptr<uint8_t[]> buffer_;
  unsigned capacity_ = 0;
  unsigned buffered_ = 0;
  bool removable_;
  bool removed_ = false;
};

using LogFilePtr = std::shared_ptr<LogFile>;
using LogFileRef = std::weak_ptr<LogFile>;
