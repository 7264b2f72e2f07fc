#include <cutils/properties.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/device_root.h"

namespace {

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

bool lookup(const char* key, std::string& out) {
  std::string path = store_path();
  if (path.empty() || !key) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::string line, name, value;
  bool found = false;
  // The last line for a name wins, as when a file is appended to.
  while (std::getline(in, line)) {
    if (split_line(line, name, value) && name == key) {
      out = unescape(value);
      found = true;
    }
  }
  return found;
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

  std::string lock_path = path + ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) return -1;
  flock(lock_fd, LOCK_EX);

  std::ostringstream out;
  bool replaced = false;
  {
    std::ifstream in(path);
    std::string line, name, v;
    while (std::getline(in, line)) {
      if (split_line(line, name, v) && name == key) {
        if (!replaced) out << key << '=' << escape(value) << '\n';
        replaced = true;
      } else {
        out << line << '\n';
      }
    }
  }
  if (!replaced) out << key << '=' << escape(value) << '\n';

  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int rc = -1;
  FILE* f = fopen(tmp.c_str(), "w");
  if (f) {
    const std::string data = out.str();
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = (fclose(f) == 0) && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) rc = 0;
    else unlink(tmp.c_str());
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
