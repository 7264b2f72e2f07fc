#include <cutils/properties.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/device_root.h"
#include "platform/setting_file.h"

namespace {

// The largest store read: far beyond any phone's (its property area is a few
// hundred KiB), and small enough that an endless file costs nothing on each get.
constexpr platform::SettingFile kStore = {"DEVICE_PROPERTIES", "property file", size_t{1} << 20,
                                          "no property is read from it or set in it"};

std::string store_path() {
  const char* p = getenv("DEVICE_PROPERTIES");
  if (p && *p) return p;
  std::string root = platform::device_root();
  return root.empty() ? std::string() : root + "/properties";
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Splits "name=value"; false for comments, blank and malformed lines.
bool split_line(const std::string& line, std::string& name, std::string& value) {
  std::string t = trim(line);
  if (t.empty() || t[0] == '#') return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  name = trim(t.substr(0, eq));
  value = trim(t.substr(eq + 1));
  return !name.empty();
}

// Values are stored with line ends, backslashes and blanks at either end as
// three-digit octal codes, so that every value reads back as it was set.
std::string escape(const std::string& v) {
  size_t lead = v.find_first_not_of(" \t");
  size_t trail = v.find_last_not_of(" \t");
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    bool edge = lead == std::string::npos || i < lead || i > trail;
    if (c == '\n' || c == '\r' || c == '\\' || (edge && (c == ' ' || c == '\t'))) {
      char code[5];
      snprintf(code, sizeof(code), "\\%03o", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

std::string unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 3 < v.size() && v[i + 1] >= '0' && v[i + 1] <= '3' && is_octal(v[i + 2]) &&
        is_octal(v[i + 3])) {
      out += static_cast<char>((v[i + 1] - '0') * 64 + (v[i + 2] - '0') * 8 + (v[i + 3] - '0'));
      i += 3;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Calls fn with each line of text, without its line end.
template <typename Fn>
void for_each_line(const std::string& text, Fn fn) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    fn(text.substr(at, end - at));
    at = end + 1;
  }
}

bool lookup(const char* key, std::string& out) {
  std::string path = store_path();
  if (path.empty() || !key) return false;
  // A store that cannot be read whole holds nothing: a daemon reads it on
  // every get, and a part of it could give a value a later line replaces.
  std::string text;
  if (platform::read_setting_file(kStore, path, &text) != platform::BoundedRead::kRead) return false;
  std::string name, value;
  bool found = false;
  // The last line for a name wins, as when a file is appended to.
  for_each_line(text, [&](const std::string& line) {
    if (split_line(line, name, value) && name == key) {
      out = unescape(value);
      found = true;
    }
  });
  return found;
}

// The store as it is now, to be rewritten: false when it must not be
// replaced by what could be read of it (too large, a folder, unreadable).
bool read_for_rewrite(const std::string& path, std::string* text) {
  const platform::BoundedRead r = platform::read_setting_file(kStore, path, text);
  if (r == platform::BoundedRead::kRead) return true;
  return r == platform::BoundedRead::kFailed && errno == ENOENT;  // the first set makes it
}

// Replaces the store by data: a temporary file, then a rename. 0 or -1.
// Called under the store's lock, so a file of the temporary's name is one
// that a set of an ended process of this id left, or a link planted there:
// it goes, and the temporary is made exclusively, never through a link.
int write_store(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = (fclose(f) == 0) && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return 0;
  unlink(tmp.c_str());
  return -1;
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  std::string v;
  if (!lookup(key, v)) v = default_value ? default_value : "";
  if (v.size() > PROPERTY_VALUE_MAX - 1) v.resize(PROPERTY_VALUE_MAX - 1);
  memcpy(value, v.c_str(), v.size() + 1);
  return static_cast<int>(v.size());
}

extern "C" int property_set(const char* key, const char* value) {
  if (!key || !*key || !value || strlen(value) > PROPERTY_VALUE_MAX - 1) return -1;
  // A name with a separator or a line end would corrupt the store.
  if (strpbrk(key, "=\n\r#") || isspace(static_cast<unsigned char>(key[0]))) return -1;
  std::string path = store_path();
  if (path.empty()) return -1;
  // The rename below would put a file in place of a device or a FIFO (and
  // the lock and temporary files beside it): only a regular file is a store.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    platform::log_setting_once(std::string(kStore.setting) + " " + path + ": not a regular file; no property is set in it");
    return -1;
  }

  std::string lock_path = path + ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) return -1;
  flock(lock_fd, LOCK_EX);

  int rc = -1;
  std::string text;
  if (read_for_rewrite(path, &text)) {
    std::string out;
    bool replaced = false;
    std::string name, v;
    for_each_line(text, [&](const std::string& line) {
      if (split_line(line, name, v) && name == key) {
        if (!replaced) out += std::string(key) + '=' + escape(value) + '\n';
        replaced = true;
      } else {
        out += line + '\n';
      }
    });
    if (!replaced) out += std::string(key) + '=' + escape(value) + '\n';
    if (out.size() > kStore.max_bytes) {
      // Written, it would read as holding nothing.
      platform::log_setting_once(std::string(kStore.setting) + " " + path + ": " + key +
                                 " would make it larger than any property file can be; not set");
    } else {
      rc = write_store(path, out);
    }
  }
  flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  return rc;
}

extern "C" int32_t property_get_int32(const char* key, int32_t default_value) {
  std::string v;
  if (!lookup(key, v) || v.empty()) return default_value;
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(v.c_str(), &end, 0);
  if (errno || *end || n < INT32_MIN || n > INT32_MAX) return default_value;
  return static_cast<int32_t>(n);
}

extern "C" int8_t property_get_bool(const char* key, int8_t default_value) {
  std::string v;
  if (!lookup(key, v)) return default_value;
  if (v == "1" || v == "y" || v == "yes" || v == "on" || v == "true") return 1;
  if (v == "0" || v == "n" || v == "no" || v == "off" || v == "false") return 0;
  return default_value;
}
