#include "platform/cache_folder.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <set>

#include "platform/command_line.h"

namespace platform {

namespace {

std::mutex given_up_mutex;
std::set<std::string> given_up;  // guarded by given_up_mutex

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
  std::lock_guard<std::mutex> lock(given_up_mutex);
  if (given_up.insert(dir).second) {
    tool_failure(kExitDone, setting + " " + dir + ": " + why + "; going on without the cache");
  }
}

bool cache_given_up(const std::string& dir) {
  std::lock_guard<std::mutex> lock(given_up_mutex);
  return given_up.count(dir) != 0;
}

}  // namespace platform
