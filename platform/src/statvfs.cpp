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

// The length of prefix, without its trailing slashes, when it names path
// itself or a folder above it; 0 when it does not.
size_t covers(const std::string& prefix, const std::string& path) {
  std::string p = prefix;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return !path.empty() && path[0] == '/' ? 1 : 0;
  if (path.compare(0, p.size(), p) != 0) return 0;
  return path.size() == p.size() || path[p.size()] == '/' ? p.size() : 0;
}

}  // namespace

namespace platform {

int statvfs(const char* phone_path, struct ::statvfs* out) {
  const char* table = getenv("DEVICE_STATVFS");
  std::string text;
  if (table && *table && phone_path && read_setting_file(kTable, table, &text) == BoundedRead::kRead) {
    std::istringstream in(text);
    std::string line;
    size_t best = 0;
    unsigned long long best_cap = 0, best_free = 0;
    bool found = false;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string path;
      unsigned long long cap = 0, free_bytes = 0;
      if (!(fields >> path >> cap >> free_bytes) || path.empty() || path[0] == '#') continue;
      const size_t len = covers(path, phone_path);
      // The nearest folder wins, and of its lines the last, as a property's
      // last line does: a writer that sends a newer table after an older
      // one, both taken in one read, means the newer.
      if (!len || len < best) continue;
      best = len;
      best_cap = cap;
      best_free = free_bytes;
      found = true;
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
