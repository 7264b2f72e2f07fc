#include "platform/cache_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "platform/bounded_read.h"
#include "platform/command_line.h"

namespace platform {

namespace {

std::mutex said_mutex;
std::set<std::string> given_up;     // folders; guarded by said_mutex
std::set<std::string> passed_over;  // entries; guarded by said_mutex

// Whether something other than a regular file is at path, through a link too.
bool holds_other_than_a_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// One entry that is no regular file costs only that entry: it is left as it
// is, said once, and the cache serves the others.
void pass_over_entry(const std::string& setting, const std::string& dir, const std::string& path) {
  std::lock_guard<std::mutex> lock(said_mutex);
  if (passed_over.insert(path).second) {
    tool_failure(kExitDone, setting + " " + dir + ": " + path + ": not a regular file; going on without that entry");
  }
}

// The entry at path opened for reading when it is a regular file; -1 with
// *regular false when something else is there. Looked at before the open so
// that no device is opened, and after it, since O_NONBLOCK keeps a FIFO put
// there meanwhile from holding the open.
int open_regular(const std::string& path, bool* regular) {
  struct stat st;
  *regular = ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
  if (!*regular) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *regular = false;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool cache_folder_ready(const std::string& dir, std::string* why) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = std::string("cannot make it: ") + strerror(errno);
    return false;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "not a folder";
    return false;
  }
  return true;
}

void give_up_cache(const std::string& setting, const std::string& dir, const std::string& why) {
  std::lock_guard<std::mutex> lock(said_mutex);
  if (given_up.insert(dir).second) {
    tool_failure(kExitDone, setting + " " + dir + ": " + why + "; going on without the cache");
  }
}

bool cache_given_up(const std::string& dir) {
  std::lock_guard<std::mutex> lock(said_mutex);
  return given_up.count(dir) != 0;
}

bool read_cache_entry(const std::string& setting, const std::string& dir, const std::string& path,
                      const InputFormat& format, std::string* bytes) {
  bytes->clear();
  bool regular = true;
  const int fd = open_regular(path, &regular);
  if (!regular) pass_over_entry(setting, dir, path);
  if (fd < 0) return false;
  const size_t bound = format.max_bytes < SIZE_MAX ? static_cast<size_t>(format.max_bytes) : SIZE_MAX - 1;
  const bool read = read_bounded(fd, bound, bytes) == BoundedRead::kRead;
  ::close(fd);
  if (!read) bytes->clear();
  return read && (!bytes->empty() || format.empty == EmptyInput::kAllowed);
}

bool cache_writable(const std::string& setting, const std::string& dir, const std::string& path) {
  if (cache_given_up(dir)) return false;
  std::string why;
  if (!cache_folder_ready(dir, &why)) {
    give_up_cache(setting, dir, why);
    return false;
  }
  if (!holds_other_than_a_file(path)) return true;
  pass_over_entry(setting, dir, path);
  return false;
}

void cache_write_failed(const std::string& setting, const std::string& dir, const std::string& path) {
  const std::string why = strerror(errno);
  if (holds_other_than_a_file(path)) {
    pass_over_entry(setting, dir, path);
  } else {
    give_up_cache(setting, dir, "cannot write " + path + ": " + why);
  }
}

}  // namespace platform
