/*
 * Keeps a handful of platform settings as text files, one value per file, in a single state
 * directory resolved through platform::device_path. Setters replace a file whole; value getters
 * read it back and fall back to a default when it cannot be opened. The three path getters return
 * fixed path strings unless the no_path file lists their own name. Calls that read or write stored
 * values share one mutex, while the path getters read no_path without taking it.
 */
#include <tolvd_adapt.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <string>

#include "platform/device_root.h"

namespace {

const char kStateDir[] = "/data/vendor/tolvd_adapt";

std::mutex g_mutex;  // keeps read-modify-write of the state files whole

std::string state_file(const char* name) { return std::string(kStateDir) + "/" + name; }

// False means the file could not be opened, and *out is then left alone; an empty file is a
// success with an empty string. Trailing line ends are dropped, so a file holding "5\n" reads as
// "5".
bool read_state(const char* name, std::string* out) {
  std::string host = platform::device_path(state_file(name)).str();
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
  ::close(fd);
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return true;
}

void make_state_dir() {
  std::string dir = platform::device_path(kStateDir).str();
  // Starting at 1 skips the leading slash: for /a/b/c the loop makes /a and /a/b, and the call
  // after it makes the full path. Results are ignored because existing directories fail too; a
  // directory that is really absent shows up when write_state opens its file.
  for (size_t pos = 1; (pos = dir.find('/', pos)) != std::string::npos; ++pos) {
    mkdir(dir.substr(0, pos).c_str(), 0755);
  }
  mkdir(dir.c_str(), 0755);
}

// Writes through a temporary file and a rename, so a reader never sees half a value.
int write_state(const char* name, const std::string& value) {
  make_state_dir();
  std::string host = platform::device_path(state_file(name)).str();
  // The mutex covers this process only, so the process and thread ids keep writers from sharing a
  // temporary file. It sits beside the target because rename cannot cross file systems.
  std::string tmp = host + ".tmp." + std::to_string(getpid()) + "." + std::to_string(sys_gettid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  // close comes first in the expression so the descriptor is released even after a short write.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), host.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

const char* logdest_name(const char* type) {
  if (!type) return nullptr;
  if (!strcmp(type, "1")) return "logdest_1";
  if (!strcmp(type, "2")) return "logdest_2";
  return nullptr;
}

// A getter listed in no_path reports that the platform has no such file.
const char* path_unless_listed(const char* getter, const char* file) {
  std::string listed;
  if (read_state("no_path", &listed)) {
    std::istringstream words(listed);
    std::string w;
    while (words >> w) {
      if (w == getter) return nullptr;
    }
  }
  return file;
}

}  // namespace

extern "C" int sys_getlogdest(const char* type, char* dest, size_t size) {
  const char* name = logdest_name(type);
  if (!name || !dest || size < 2) return -1;
  std::string value;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!read_state(name, &value)) value.clear();
  snprintf(dest, size, "%s", value.c_str());
  return 0;
}

extern "C" int sys_setlogdest(const char* type, const char* dest) {
  const char* name = logdest_name(type);
  if (!name || !dest) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  return write_state(name, dest);
}

extern "C" int sys_restart_self(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string value;
  // A missing file or text without digits counts as 0, so the first call stores 1.
  long count = read_state("restart_count", &value) ? strtol(value.c_str(), nullptr, 10) : 0;
  return write_state("restart_count", std::to_string(count + 1));
}

extern "C" int sys_gettid(void) { return static_cast<int>(syscall(SYS_gettid)); }

extern "C" int usb_getConf(char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  std::string value;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!read_state("usb_conf", &value)) value = ",gser";
  }
  snprintf(buf, size, "%s", value.c_str());
  // The terminator needs a byte as well: ",gser" has 5 characters, so size 6 returns 0, while size
  // 5 leaves ",gse" in buf and returns -1.
  return value.size() < size ? 0 : -1;
}

extern "C" const char* getChargeStopPath(void) {
  return path_unless_listed("getChargeStopPath", "/data/vendor/tolvd_adapt/charge_stop");
}

extern "C" const char* usb_getMaxSpeedPath(void) {
  return path_unless_listed("usb_getMaxSpeedPath", "/data/vendor/tolvd_adapt/max_speed");
}

extern "C" const char* usb_getStatePath(void) {
  return path_unless_listed("usb_getStatePath", "/data/vendor/tolvd_adapt/usb_state");
}

extern "C" int usb_vser_enable(int enable) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return write_state("vser_enable", std::to_string(enable));
}
