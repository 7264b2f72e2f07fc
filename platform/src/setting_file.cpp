#include "platform/setting_file.h"

#include <android/log.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>

namespace platform {

namespace {

// Why path could not be read, as the log line says it.
std::string read_failure(const std::string& path, int error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    if (error == ENODATA) return "a FIFO that no writer holds open, so nothing was read";
    if (error == ETIMEDOUT) {
      return "a FIFO whose writer did not write it whole and close it within " + std::to_string(kFifoWaitMs) + " ms";
    }
  }
  return std::string("cannot read: ") + strerror(error);
}

}  // namespace

BoundedRead read_setting_file(const SettingFile& file, const std::string& path, std::string* bytes) {
  // A FIFO is read while its writer writes, within a bounded wait.
  const BoundedRead r = read_bounded_file(path.c_str(), file.max_bytes, bytes);
  if (r == BoundedRead::kRead || (r == BoundedRead::kFailed && errno == ENOENT)) return r;
  const int saved = errno;
  const std::string head = std::string(file.setting) + " " + path + ": ";
  if (r == BoundedRead::kTooLarge) {
    log_setting_once(head + "more than " + std::to_string(file.max_bytes) + " bytes, larger than any " + file.format +
                     " can be; " + file.fallback);
  } else {
    log_setting_once(head + read_failure(path, saved) + "; " + file.fallback);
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
