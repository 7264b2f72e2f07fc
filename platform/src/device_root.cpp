#include "platform/device_root.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace platform {

namespace {

// Unset means this host's own root, as on the phone; an empty value is
// almost surely a script's unset variable, and taken as unset it would put
// the program's files in the host's /data and /dev. Refused at the first use.
[[noreturn]] void refuse_empty_root() {
  static std::atomic_flag told = ATOMIC_FLAG_INIT;
  if (told.test_and_set()) {
    // Another thread is on its way out with the line.
    for (;;) pause();
  }
  const std::string line = std::string(program_invocation_short_name) +
                           ": DEVICE_ROOT is set but empty: unset it to use this host's own root, or name a folder\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  exit(2);
}

}  // namespace

std::string device_root() {
  const char* root = getenv("DEVICE_ROOT");
  if (!root) return std::string();
  if (!*root) refuse_empty_root();
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r == "/" ? std::string() : r;
}

DevicePath device_path(const char* phone_path) {
  if (!phone_path) return DevicePath(std::string());
  if (phone_path[0] != '/') return DevicePath(phone_path);
  return DevicePath(device_root() + phone_path);
}

DevicePath device_path(const std::string& phone_path) { return device_path(phone_path.c_str()); }

}  // namespace platform
