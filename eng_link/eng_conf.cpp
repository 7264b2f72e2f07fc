/*
 * Reads tab-separated configuration files into lines of text columns and translates the words in
 * them to and from enum values. A file passes through parse, which checks the arguments and sets
 * the format, then is read line by line, split into columns and checked against that format's
 * limits. A bad line is logged and left out while the rest of the file still counts. The logging
 * methods shared by the configuration objects are also generated here.
 */
#include "eng_link/eng_conf.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "eng_link/eng_log.h"
#include "platform/device_root.h"

namespace {

// A word's index is its PORT_TYPE value, so the order must match the enum. "COM" at index 3 is
// PORT_COM.
const char* const kPortWords[] = {"VSER", "GSER", "SOCK", "COM", "CHR", "INTERFACE", "LOOP"};
// Indexed by DATA_TYPE in the same way; a new word needs its enum value at the same position.
const char* const kDataWords[] = {"DATA_AT",        "DATA_LOG",       "DATA_DIAG",
                                  "DATA_WCN_AT",    "DATA_WCN_DIAG",  "DATA_AGDSP_LOG",
                                  "DATA_AGDSP_PCM", "DATA_AGDSP_MEM", "DATA_AGDSP_MIX"};
constexpr int kPortWordCount = sizeof(kPortWords) / sizeof(kPortWords[0]);
constexpr int kDataWordCount = sizeof(kDataWords) / sizeof(kDataWords[0]);

// A space does not separate, so a column may contain spaces.
bool is_separator(char c) { return c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// A null src gives an empty text. src needs no terminating zero if it has at least max readable
// characters.
void copy_text(char* dst, size_t max, const char* src) {
  size_t n = src ? strnlen(src, max) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
}

// Variable arguments cannot be passed on as they are, so each generated method opens a va_list for
// vlogTagged. TAG() is virtual, which gives the derived object's prefix.
#define CBASE_LOG(name, kind)                         \
  void CBase::name(const char* fmt, ...) {            \
    va_list ap;                                       \
    va_start(ap, fmt);                                \
    EngLog::vlogTagged(EngLog::kind, TAG(), fmt, ap); \
    va_end(ap);                                       \
  }

CBASE_LOG(error, kError)
CBASE_LOG(info, kInfo)
CBASE_LOG(warn, kWarn)
CBASE_LOG(debug, kDebug)

int CBase::str2PortType(const char* word) {
  // A null word ends the loop before the first comparison and yields the unknown type.
  for (int i = 0; word && i < kPortWordCount; ++i) {
    if (!strcasecmp(word, kPortWords[i])) return i;
  }
  return PORT_UNKNOWN;
}

const char* CBase::PortType2str(int type) {
  return (type >= 0 && type < kPortWordCount) ? kPortWords[type] : "PORT_UNKNOWN";
}

int CBase::str2DataType(const char* word) {
  for (int i = 0; word && i < kDataWordCount; ++i) {
    if (!strcasecmp(word, kDataWords[i])) return i;
  }
  return DATA_TYPE_UNKNOWN;
}

const char* CBase::DataType2str(int type) {
  return (type >= 0 && type < kDataWordCount) ? kDataWords[type] : "DATA_TYPE_UNKNOWN";
}

int CBase::str2act(const char* word) {
  if (word && !strcasecmp(word, "F")) return CHNL_ACT_F;
  if (word && !strcasecmp(word, "S")) return CHNL_ACT_S;
  return CHNL_ACT_INVALID;
}

const char* CBase::act2str(int act) {
  if (act == CHNL_ACT_F) return "F";
  if (act == CHNL_ACT_S) return "S";
  return "unknown";
}

// atoi gives 0 for text that is no number, so "on" and "-1" both disable, while "1" and "2"
// enable.
int CBase::str2enable(const char* word) { return (word && atoi(word) > 0) ? 1 : 0; }

EngConf::Line EngConf::parse_line(const char* line, size_t length) {
  Line cols;
  size_t i = 0;
  while (i < length) {
    while (i < length && is_separator(line[i])) ++i;
    // Separators at the end of the line, such as the carriage return of a CR LF file, add no
    // column.
    if (i >= length) break;
    size_t start = i;
    while (i < length && !is_separator(line[i])) ++i;
    // A run of separators counts as one, so "a\t\tb" gives two columns and an empty column cannot
    // be expressed. That also makes reading the first character below valid.
    cols.emplace_back(line + start, i - start);
    // A commented column drops the whole line, wherever it stands.
    if (cols.back()[0] == '#') return Line();
  }
  return cols;
}

bool EngConf::acceptable(const Line& cols, const char* path, int lineno) const {
  // Column limits, from the first column on; 0 means no limit.
  static const size_t kDeviceLimits[] = {kBootModeMax, kPortNameMax, 0, 0, kPortPathMax, kFreeTextMax,
                                         kFreeTextMax};
  static const size_t kChannelLimits[] = {kChnlNameMax, kDevNameMax, kPortNameMax, kDevNameMax, kPortNameMax, 0, 0,
                                          0,            0,           kFreeTextMax, kFreeTextMax};
  const size_t* limits = m_type == kDeviceFile ? kDeviceLimits : kChannelLimits;
  // Columns beyond these counts are neither checked nor removed; they stay in the stored line.
  size_t columns = m_type == kDeviceFile ? 7 : 11;
  // The two free texts at the end may be missing: 7 - 2 = 5 for a device line and 11 - 2 = 9 for a
  // channel line.
  size_t needed = m_type == kDeviceFile ? 5 : 9;
  if (cols.size() < needed) {
    EngLog::error("EngConf: %s line %d has %zu columns, at least %zu needed; refused", path, lineno, cols.size(),
                  needed);
    return false;
  }
  for (size_t i = 0; i < cols.size() && i < columns; ++i) {
    if (limits[i] && cols[i].size() > limits[i]) {
      EngLog::error("EngConf: %s line %d column %zu is longer than %zu characters; refused", path, lineno, i + 1,
                    limits[i]);
      return false;
    }
  }
  return true;
}

// Lines are appended to m_lines, so a second file read by the same object adds to the first.
// Called without parse, m_type is still -1 and the channel limits apply.
int EngConf::parse_config_file(const char* path) {
  FILE* f = fopen(platform::device_path(path), "r");
  if (!f) {
    EngLog::error("EngConf: open %s fail.", path);
    return -1;
  }
  // A line is kept up to one character past the longest allowed, so an
  // over-long one is known as such without holding the rest of it.
  std::string line;
  size_t total = 0;
  int lineno = 0;
  bool more = true;
  while (more) {
    line.clear();
    size_t len = 0;  // the whole line's length, without its line feed
    int c;
    while ((c = getc(f)) != EOF && c != '\n') {
      if (++total > kConfFileMax) break;
      // len keeps counting after storing stops, so the test below sees the true length. When a
      // line passes that test, the stored text is exactly len characters.
      if (len++ <= kConfLineMax) line.push_back(static_cast<char>(c));
    }
    // The inner break leaves only the inner loop, so the limit is tested again here. The
    // unfinished line is lost, earlier lines are kept, and the result is still 0.
    if (total > kConfFileMax) {
      EngLog::error("EngConf: %s is longer than %zu bytes; the rest is not read", path, kConfFileMax);
      break;
    }
    // The line feed counts towards the file limit too, so a file of nothing but empty lines also
    // reaches it.
    if (c != EOF) ++total;
    more = c != EOF;
    // A file ending in a line feed yields no extra empty line, while a last line without one is
    // still parsed.
    if (c == EOF && len == 0) break;
    // Dropped lines are counted as well, so logged numbers match the file.
    ++lineno;
    if (len > kConfLineMax) {
      EngLog::error("EngConf: %s line %d is longer than %zu characters; refused", path, lineno, kConfLineMax);
      continue;
    }
    Line cols = parse_line(line.data(), len);
    // Empty and commented lines come back without columns and are skipped silently; acceptable
    // logs the ones it refuses.
    if (cols.empty() || !acceptable(cols, path, lineno)) continue;
    m_lines.push_back(std::move(cols));
  }
  fclose(f);
  return 0;
}

int EngConf::parse(int type, const char* path) {
  EngLog::error("EngConf: parse %s ", path ? path : "(null)");
  if ((type != kDeviceFile && type != kChannelFile) || !path) {
    EngLog::error("EngConf: invalid type!");
    return -1;
  }
  if (access(platform::device_path(path), R_OK) != 0) {
    EngLog::error("EngConf: access %s fail.", path);
    return -1;
  }
  // Must be set before reading, because acceptable chooses its column limits by it.
  m_type = type;
  return parse_config_file(path);
}
