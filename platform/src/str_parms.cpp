// Key-value parameter strings over a small ordered map.
#include <cutils/str_parms.h>
#include <errno.h>
#include <string.h>

#include <map>
#include <new>
#include <sstream>
#include <string>

struct str_parms {
  std::map<std::string, std::string> pairs;
};

extern "C" struct str_parms* str_parms_create_str(const char* text) {
  if (!text) return nullptr;
  auto* parms = new (std::nothrow) str_parms;
  if (!parms) return nullptr;
  std::istringstream in(text);
  std::string pair;
  while (std::getline(in, pair, ';')) {
    if (pair.empty()) continue;
    // The first '=' splits the pair and a later duplicate replaces an earlier one:
    // "a=1;b;=x;a=2=3" gives a as "2=3" and b as the empty string, and drops "=x" for having no
    // key.
    size_t eq = pair.find('=');
    if (eq == 0) continue;
    if (eq == std::string::npos) parms->pairs[pair] = "";
    else parms->pairs[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return parms;
}

extern "C" void str_parms_destroy(struct str_parms* parms) { delete parms; }

extern "C" int str_parms_get_str(struct str_parms* parms, const char* key, char* out, int len) {
  if (!parms || !key) return -ENOENT;
  auto it = parms->pairs.find(key);
  if (it == parms->pairs.end()) return -ENOENT;
  if (out && len > 0) {
    // One byte is kept for the NUL: with len 4, "speaker" is copied as "spe".
    size_t n = it->second.size() < static_cast<size_t>(len - 1) ? it->second.size() : static_cast<size_t>(len - 1);
    memcpy(out, it->second.data(), n);
    out[n] = '\0';
  }
  // The full length, even when the copy was cut: a result of len or more means truncation.
  return static_cast<int>(it->second.size());
}
