#include "platform/setting_file.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace platform {

BoundedRead read_setting_file(const SettingFile& file, const std::string& path, std::string* bytes) {
  bytes->clear();
  // A FIFO nobody writes then reads as empty instead of holding the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  BoundedRead r = BoundedRead::kFailed;
  if (fd >= 0) {
    r = read_bounded(fd, file.max_bytes, bytes);
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  if (r == BoundedRead::kRead || (r == BoundedRead::kFailed && errno == ENOENT)) return r;
  const int saved = errno;
  const std::string head = std::string(file.setting) + " " + path + ": ";
  if (r == BoundedRead::kTooLarge) {
    log_setting_once(head + "more than " + std::to_string(file.max_bytes) + " bytes, larger than any " + file.format +
                     " can be; " + file.fallback);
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
