// The system's names for a process's own open descriptors ("/dev/stdout",
// "/dev/fd/N", "/proc/self/fd/N"): a path that a user gives may be one, and
// then it means a descriptor the process holds (or was started without),
// not a file of its own.
#pragma once

#include <string.h>
#include <unistd.h>

#include <string>

namespace platform {

// The descriptor number when path is one of those names, or -1.
inline int named_descriptor(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t len = strlen(prefix);
    if (path.compare(0, len, prefix) != 0 || path.size() == len || path.size() - len > 9) continue;
    int n = 0;
    for (size_t i = len; i < path.size(); ++i) {
      if (path[i] < '0' || path[i] > '9') return -1;
      n = n * 10 + (path[i] - '0');
    }
    return n;
  }
  return -1;
}

}  // namespace platform
