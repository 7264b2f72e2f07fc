#include "platform/statvfs.h"

#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>

#include "platform/device_root.h"
#include "platform/setting_file.h"

namespace {

// Lines of a path and two numbers: 64 KiB holds a thousand of them, more
// media than a phone has.
constexpr platform::SettingFile kTable = {"DEVICE_STATVFS", "file-system table", size_t{64} << 10,
                                          "no figure is overridden"};

// True when prefix names path itself or a folder above it.
bool covers(const std::string& prefix, const std::string& path) {
  std::string p = prefix;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, p.size(), p) != 0) return false;
  return path.size() == p.size() || path[p.size()] == '/';
}

}  // namespace

namespace platform {

int statvfs(const char* phone_path, struct ::statvfs* out) {
  const char* table = getenv("DEVICE_STATVFS");
  std::string text;
  if (table && *table && phone_path && read_setting_file(kTable, table, &text) == BoundedRead::kRead) {
    std::istringstream in(text);
    std::string line, best;
    unsigned long long best_cap = 0, best_free = 0;
    bool found = false;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string path;
      unsigned long long cap = 0, free_bytes = 0;
      if (!(fields >> path >> cap >> free_bytes) || path.empty() || path[0] == '#') continue;
      if (!covers(path, phone_path)) continue;
      if (!found || path.size() > best.size()) {
        best = path;
        best_cap = cap;
        best_free = free_bytes;
        found = true;
      }
    }
    if (found) {
      memset(out, 0, sizeof(*out));
      out->f_bsize = 1;
      out->f_frsize = 1;
      out->f_blocks = best_cap;
      out->f_bfree = best_free;
      out->f_bavail = best_free;
      return 0;
    }
  }
  return ::statvfs(device_path(phone_path), out);
}

}  // namespace platform
