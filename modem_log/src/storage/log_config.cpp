/*
 * Holds the settings in memory and converts them to and from a line-based text file. read_config()
 * runs the default and the user copy through the same parser; a later line for a CP type replaces
 * the earlier one, which is how the user copy overrides. Setters edit the entries and raise
 * dirty_, which parsing leaves alone, and save() writes the whole state out and clears it.
 * set_conf_files() has to come before read_config(), save() and reset(). Static helpers map CP
 * types to names and to device paths taken from system properties.
 */
#include "modem_log/src/storage/log_config.h"

#include <cutils/properties.h>
#include <signal.h>
#include <unistd.h>

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/runtime/parse_utils.h"
#include "platform/device_root.h"

CpType LogConfig::s_wan_modem_type = CT_UNKNOWN;

namespace {

struct NamedType {
  const char* name;
  CpType type;
};

// Configuration names, indexed by CpType.
const NamedType kConfigNames[] = {
    {"cp_wcdma", CT_WCDMA}, {"cp_td-scdma", CT_TD}, {"cp_3mode", CT_3MODE},
    {"cp_4mode", CT_4MODE}, {"cp_5mode", CT_5MODE}, {"cp_wcn", CT_WCN},
    {"cp_gnss", CT_GNSS},   {"agdsp", CT_AGDSP},    {"pm_sh", CT_PM_SH},
};

// Lines are read in pieces of at most this many characters.
constexpr size_t kMaxPiece = 1023;
// The daemon's own copy is under a kilobyte: a file longer than this is no
// configuration (a name linked to an endless device), and is read no further.
constexpr size_t kMaxConfigBytes = 1024 * 1024;

// Tokens point into the line and are not NUL-terminated, so the length is compared first; "on"
// therefore does not match "one".
bool token_is(const uint8_t* tok, unsigned len, const char* word) {
  return strlen(word) == len && !memcmp(tok, word, len);
}

CpType config_name_to_type(const uint8_t* tok, unsigned len) {
  for (const NamedType& n : kConfigNames) {
    if (token_is(tok, len, n.name)) return n.type;
  }
  return CT_UNKNOWN;
}

// Next token after *pos, advancing *pos past it; null when none is left.
const uint8_t* next_token(const uint8_t*& pos, unsigned& len) {
  const uint8_t* tok = get_token(pos, len);
  if (tok) pos = tok + len;
  return tok;
}

// A whole token as an unsigned 32-bit number: decimal, hexadecimal after
// "0x", or octal after a leading 0.
bool parse_unsigned(const uint8_t* tok, unsigned len, unsigned& value) {
  // "10" gives 10, "0x10" gives 16 and "010" gives 8. A lone "0" stays decimal, and a bare "0x"
  // falls to the octal branch, where the x is refused.
  unsigned base = 10;
  unsigned i = 0;
  if (len > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (len > 1 && tok[0] == '0') {
    base = 8;
    i = 1;
  }
  uint64_t v = 0;
  for (; i < len; ++i) {
    unsigned d;
    uint8_t c = tok[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Refuses digits the base does not have, such as the 9 in "09" or a letter in a decimal
    // number.
    if (d >= base) return false;
    v = v * base + d;
    // Checked after each digit, so v is at most 0xFFFFFFFF before the next step and the 64-bit
    // product cannot wrap. 4294967295 passes; 4294967296 fails on its last digit.
    if (v > 0xFFFFFFFFu) return false;
  }
  value = static_cast<unsigned>(v);
  return true;
}

// Reads up to a line feed (kept) or kMaxPiece characters into buf, which is
// NUL-terminated, n the characters read. false at the end of the file.
// line_end tells whether the piece ends its line, so that the next piece is
// known to continue it.
bool read_piece(FILE* fp, char (&buf)[kMaxPiece + 1], bool& line_end, size_t& n) {
  n = 0;
  int c = EOF;
  line_end = false;
  // The length is tested before getc(), so a full buffer consumes no further character. A line of
  // 1500 characters comes as 1023 with line_end false, then as 477 plus the line feed with
  // line_end true.
  while (n < kMaxPiece && (c = getc(fp)) != EOF) {
    buf[n++] = static_cast<char>(c);
    if (c == '\n') {
      line_end = true;
      break;
    }
  }
  buf[n] = '\0';
  // A last line without a line feed is complete too.
  if (c == EOF) line_end = true;
  return n > 0;
}

// The words must stay those parse_stream_line() accepts, or a saved mode would not be read back.
const char* mode_word(LogConfig::LogMode mode) {
  switch (mode) {
    case LogConfig::LM_OFF:
      return "off";
    case LogConfig::LM_NORMAL:
      return "on";
    default:
      return "evt";
  }
}

}  // namespace

void LogConfig::set_conf_files(const std::string& default_path, const std::string& user_path) {
  default_path_ = default_path;
  user_path_ = user_path;
}

int LogConfig::read_config() {
  // Only this copy is required: on failure the user copy and the modem type are not read either.
  // Existing entries are not cleared first, so a repeated read merges into them.
  if (parse_config_file(default_path_.c_str())) {
    ALOGE("%s: Fail to parse %s [%d(%s)]\n", "read_config", default_path_.c_str(), errno, strerror(errno));
    return -1;
  }
  if (parse_config_file(user_path_.c_str())) {
    ALOGE("%s: Fail to parse %s [%d(%s)]\n", "read_config", user_path_.c_str(), errno, strerror(errno));
  }
  propget_wan_modem_type();
  return 0;
}

int LogConfig::parse_config_file(const char* path) {
  FILE* fp = fopen(platform::device_path(path), "r");
  if (!fp) return -1;

  char buf[kMaxPiece + 1];
  bool line_end;
  bool continued = false;  // the next piece belongs to the line before
  int line_num = 0;
  size_t piece = 0, total = 0;
  while (read_piece(fp, buf, line_end, piece)) {
    total += piece;
    // Checked before parsing, so the piece that crosses the limit is not used. The lines before it
    // stay in force and the result is still 0.
    if (total > kMaxConfigBytes) {
      ALOGE("%s: %s is longer than %zu bytes; the rest is not read\n", "parse_config_file", path, kMaxConfigBytes);
      break;
    }
    const bool continuation = continued;
    continued = !line_end;
    // Only the first piece of an over-long line is parsed: the rest of it is
    // not a line of its own.
    if (continuation) continue;
    // Counted once per line, after continuation pieces are passed over, so the number in the log
    // matches the line in the file.
    ++line_num;

    const uint8_t* pos = reinterpret_cast<const uint8_t*>(buf);
    unsigned len;
    const uint8_t* tok = next_token(pos, len);
    // Blank lines and comments, including the column headings write_to() puts out.
    if (!tok || tok[0] == '#') continue;

    bool valid;
    if (token_is(tok, len, "storage")) valid = parse_storage_line(pos);
    else if (token_is(tok, len, "minidump")) valid = parse_minidump_line(pos);
    else if (token_is(tok, len, "stream")) valid = parse_stream_line(pos);
    else if (token_is(tok, len, "iq")) valid = parse_iq_line(pos);
    else valid = false;
    if (!valid) {
      ALOGE("%s: invalid line: %d in %s\n [%d(%s)]\n", "parse_config_file", line_num, path, errno, strerror(errno));
    }
  }
  fclose(fp);
  return 0;
}

bool LogConfig::parse_storage_line(const uint8_t* pos) {
  unsigned len;
  const uint8_t* tok = next_token(pos, len);
  // "internal" and "external" both have 8 letters; another word of that length selects external
  // storage.
  if (!tok || len != 8) return false;
  enable_ext_stor_ = !token_is(tok, len, "internal");
  return true;
}

bool LogConfig::parse_minidump_line(const uint8_t* pos) {
  unsigned len;
  const uint8_t* tok = next_token(pos, len);
  if (!tok) return false;
  // The two switches take effect as they are read, the quotas only once both numbers are valid. A
  // line that fails at a number has already set the switches and leaves both quotas as they were.
  enable_md_ = token_is(tok, len, "enable");

  tok = next_token(pos, len);
  if (!tok) return false;
  md_int_stor_ = token_is(tok, len, "internal");

  unsigned int_size;
  unsigned ext_size;
  tok = next_token(pos, len);
  if (!tok || parse_number(tok, len, int_size)) return false;
  tok = next_token(pos, len);
  if (!tok || parse_number(tok, len, ext_size)) return false;

  md_int_quota_ = int_size;
  md_ext_quota_ = ext_size;
  ALOGE("%s: enable:%d, internal:%d, int_size:%zu, ext_size:%zu\n", "parse_minidump_line", enable_md_, md_int_stor_,
        static_cast<size_t>(int_size), static_cast<size_t>(ext_size));
  return true;
}

// Fields are the name, mode, internal quota, external quota, file size, level and overwrite
// switch: "cp_wcn on 100 0 10 5 off" gives quotas of 100 and 0, files of 10, level 5 and no
// overwriting. Nothing is stored until the last field is read, so an invalid line leaves an
// earlier entry whole.
bool LogConfig::parse_stream_line(const uint8_t* pos) {
  unsigned len;
  const uint8_t* tok = next_token(pos, len);
  if (!tok) return false;
  // Kept aside because tok and len are reused for the fields that follow.
  const uint8_t* name = tok;
  const unsigned name_len = len;
  CpType type = config_name_to_type(tok, len);
  // Names of no type, and the audio DSP, which has no log pipe, are passed over.
  if (type == CT_UNKNOWN || type == CT_AGDSP) return true;

  tok = next_token(pos, len);
  if (!tok) return false;
  LogMode mode;
  if (token_is(tok, len, "on")) mode = LM_NORMAL;
  else if (token_is(tok, len, "off")) mode = LM_OFF;
  else if (token_is(tok, len, "evt")) mode = LM_EVENT;
  else return true;

  unsigned sizes[4];  // internal, external, file size, level
  for (unsigned& size : sizes) {
    tok = next_token(pos, len);
    if (!tok || !parse_unsigned(tok, len, size)) return false;
  }

  tok = next_token(pos, len);
  if (!tok) {
    ALOGE("%s: fail to parse overwrite status [%d(%s)]\n", "parse_stream_line", errno, strerror(errno));
    return false;
  }
  bool overwrite = token_is(tok, len, "on");

  ConfigEntry entry{std::string(reinterpret_cast<const char*>(name), name_len),
                    type,
                    mode,
                    sizes[0],
                    sizes[1],
                    sizes[2],
                    sizes[3],
                    overwrite};
  // Replaced in place, so the entry keeps its position and save() writes the lines in a steady
  // order.
  if (ConfigEntry* old = find_entry(type)) *old = entry;
  else log_list_.push_back(entry);
  return true;
}

bool LogConfig::parse_iq_line(const uint8_t* pos) {
  unsigned len;
  const uint8_t* tok = next_token(pos, len);
  CpType type = tok ? config_name_to_type(tok, len) : CT_UNKNOWN;
  if (type == CT_AGDSP) return true;
  if (type == CT_UNKNOWN) {
    ALOGE("%s: invalid I/Q CP type [%d(%s)]\n", "parse_iq_line", errno, strerror(errno));
    // Already logged here; returning false would make the caller log the line a second time.
    return true;
  }

  // A line without types is what save() writes for an entry whose types
  // were all disabled: it must override the default copy's types.
  bool gsm = false;
  bool wcdma = false;
  while ((tok = next_token(pos, len))) {
    if (token_is(tok, len, "GSM")) gsm = true;
    else if (token_is(tok, len, "WCDMA")) wcdma = true;
    else {
      ALOGE("%s: invalid I/Q type [%d(%s)]\n", "parse_iq_line", errno, strerror(errno));
      // One unknown word drops the whole line, and an entry read earlier stays as it was.
      return true;
    }
  }

  // Both flags are replaced, not merged: "GSM WCDMA" in the default copy and "GSM" in the user
  // copy leave WCDMA off.
  if (IqEntry* old = find_iq(type)) {
    old->gsm = gsm;
    old->wcdma = wcdma;
  } else {
    iq_list_.push_back({type, gsm, wcdma});
  }
  return true;
}

// The output is read back by the parse functions, so keywords and field order must change in both
// places together. Headings start with # to be skipped there.
bool LogConfig::write_to(FILE* fp) const {
  fprintf(fp, "storage %s\n", enable_ext_stor_ ? "external" : "internal");
  fprintf(fp, "#Type\t\tState\tStorage\t\tInternal Size\tExternal Size\n");
  fprintf(fp, "minidump\t%s\t%s\t\t%u\t%u\n", enable_md_ ? "enable" : "disable",
          md_int_stor_ ? "internal" : "external", md_int_quota_, md_ext_quota_);
  fprintf(fp, "\n");
  for (const IqEntry& iq : iq_list_) {
    fprintf(fp, "iq %s ", cp_type_to_name(iq.type));
    if (iq.gsm) fprintf(fp, "GSM ");
    if (iq.wcdma) fprintf(fp, "WCDMA");
    fprintf(fp, "\n");
  }
  fprintf(fp, "\n");
  fprintf(fp, "#Type\tName\t\tState\tInternal Size\tExternal Size\tFile Size\tLevel\tOverwrite\n");
  for (const ConfigEntry& e : log_list_) {
    fprintf(fp, "stream\t%s\t%s\t%u\t%u\t%u\t%u\t%s\n", e.modem_name.c_str(), mode_word(e.mode), e.internal_limit,
            e.external_limit, e.file_size, e.level, e.overwrite ? "on" : "off");
  }
  fprintf(fp, "\n");
  // The stream's error flag stays set once raised, so one test covers all the prints above.
  return !ferror(fp);
}

int LogConfig::save() {
  // Written beside the user copy and renamed over it, so that a failed write
  // (a full medium) leaves the settings saved before.
  const std::string path = platform::device_path(user_path_).str();
  // In the same directory, hence on the same file system, which rename() needs to replace the
  // target in one step.
  const std::string tmp = path + ".tmp";
  FILE* fp = fopen(tmp.c_str(), "w");
  if (!fp) return -1;
  bool ok = write_to(fp);
  // fclose() stands first so that it runs even after a failed write. It also flushes the buffer,
  // so a full medium may show only here.
  ok = !fclose(fp) && ok;
  if (!ok || rename(tmp.c_str(), path.c_str())) {
    unlink(tmp.c_str());
    return -1;
  }
  // Reached only after the rename, so a failed save can be tried again.
  dirty_ = false;
  return 0;
}

void LogConfig::reset() {
  if (unlink(platform::device_path(user_path_))) {
    ALOGE("%s: remove %s failed,error is %s\n", "reset", user_path_.c_str(), strerror(errno));
  }
  // SIGKILL cannot be caught, so no exit code runs that could write the user copy again.
  kill(getpid(), SIGKILL);
  // Keeps the caller from going on while the signal takes effect.
  usleep(300000);
}

// The pointer leads into the vector and is good only until an entry is added. Parsing keeps one
// entry per type, so the first match is the only one.
LogConfig::ConfigEntry* LogConfig::find_entry(CpType type) {
  for (ConfigEntry& e : log_list_) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

const LogConfig::ConfigEntry* LogConfig::get_entry(CpType type) const {
  // The cast only lets the const getter share the search, which changes nothing; the result is
  // const again.
  return const_cast<LogConfig*>(this)->find_entry(type);
}

LogConfig::IqEntry* LogConfig::find_iq(CpType type) {
  for (IqEntry& iq : iq_list_) {
    if (iq.type == type) return &iq;
  }
  return nullptr;
}

void LogConfig::set_log_mode(CpType type, LogMode mode) {
  ConfigEntry* e = find_entry(type);
  // Setting the present mode again leaves dirty_ alone and so asks for no rewrite.
  if (e && e->mode != mode) {
    e->mode = mode;
    dirty_ = true;
  }
}

void LogConfig::set_cp_storage_limit(CpType type, StorageManager::MediaType mt, unsigned limit) {
  ConfigEntry* e = find_entry(type);
  if (!e) return;
  if (mt == StorageManager::MT_INTERNAL) {
    if (e->internal_limit != limit) {
      e->internal_limit = limit;
      dirty_ = true;
    }
  } else if (mt == StorageManager::MT_EXTERNAL) {
    e->external_limit = limit;
    dirty_ = true;
  } else {
    ALOGE("%s: Not supported Media Type [%d(%s)]\n", "set_cp_storage_limit", errno, strerror(errno));
  }
}

void LogConfig::set_cp_log_file_size(CpType type, unsigned size) {
  if (ConfigEntry* e = find_entry(type)) {
    e->file_size = size;
    dirty_ = true;
  }
}

void LogConfig::set_cp_log_overwrite(CpType type, bool overwrite) {
  ConfigEntry* e = find_entry(type);
  if (e && e->overwrite != overwrite) {
    e->overwrite = overwrite;
    dirty_ = true;
  }
}

void LogConfig::enable_md(bool enable) {
  if (enable_md_ != enable) {
    enable_md_ = enable;
    dirty_ = true;
  }
}

void LogConfig::set_md_internal(bool internal) {
  if (md_int_stor_ != internal) {
    md_int_stor_ = internal;
    dirty_ = true;
  }
}

void LogConfig::enable_ext_stor(bool enable) {
  if (enable_ext_stor_ != enable) {
    enable_ext_stor_ = enable;
    dirty_ = true;
  }
}

void LogConfig::enable_iq(CpType type, IqType iq) {
  // IT_ALL names no single flag, so it is refused here; only disable_iq() takes it.
  if ((iq != IT_GSM && iq != IT_WCDMA) || !find_entry(type)) return;
  IqEntry* entry = find_iq(type);
  if (!entry) {
    iq_list_.push_back({type, false, false});
    // Taken after the push, which may move the vector's storage.
    entry = &iq_list_.back();
    dirty_ = true;
  }
  bool& flag = iq == IT_GSM ? entry->gsm : entry->wcdma;
  if (!flag) {
    flag = true;
    dirty_ = true;
  }
}

void LogConfig::disable_iq(CpType type, IqType iq) {
  if (!find_entry(type)) return;
  IqEntry* entry = find_iq(type);
  if (!entry) return;
  if (iq == IT_ALL) {
    // Turns the pointer into an index for erase(). With the entry gone, save() writes no "iq" line
    // for this type, so types in the default copy apply again at the next read. Clearing single
    // flags below keeps the entry, whose empty line overrides the default.
    iq_list_.erase(iq_list_.begin() + (entry - iq_list_.data()));
    dirty_ = true;
    return;
  }
  bool& flag = iq == IT_GSM ? entry->gsm : entry->wcdma;
  if (flag) {
    flag = false;
    dirty_ = true;
  }
}

int LogConfig::get_cp_log_overwrite(CpType type, bool& overwrite) const {
  const ConfigEntry* e = get_entry(type);
  if (!e) return -1;
  overwrite = e->overwrite;
  return 0;
}

bool LogConfig::wcdma_iq_enabled(CpType type) const {
  for (const IqEntry& iq : iq_list_) {
    if (iq.type == type) return iq.wcdma;
  }
  return false;
}

const char* LogConfig::cp_type_to_name(CpType type) {
  // The generic cellular type stands for whichever modem is fitted, so propget_wan_modem_type()
  // has to run before its name can be found.
  if (type == CT_WANMODEM) type = s_wan_modem_type;
  if (type < CT_WCDMA || type > CT_PM_SH) return "(unknown)";
  // Indexed directly by type: the table's order must follow CpType, and a new type needs its row
  // at the matching place.
  return kConfigNames[type].name;
}

// CT_WANMODEM is not resolved here, so callers pass the concrete type. diag_path is set only when
// same_dev comes back false; otherwise it keeps the caller's value.
int LogConfig::get_dev_paths(CpType type, bool& same_dev, std::string& log_path, std::string& diag_path) {
  char log[PROPERTY_VALUE_MAX];
  char diag[PROPERTY_VALUE_MAX];
  switch (type) {
    case CT_WCDMA:
      property_get("ro.vendor.modem.diag", diag, "");
      if (!diag[0]) return -1;
      property_get("ro.vendor.modem.log", log, "");
      // For this type the log device is optional: when it is unset or equals the diagnostic
      // device, that one device serves both and is returned as log_path.
      if (log[0] && strcmp(log, diag)) {
        same_dev = false;
        log_path = log;
        diag_path = diag;
      } else {
        same_dev = true;
        log_path = diag;
      }
      return 0;
    case CT_TD:
    case CT_3MODE:
    case CT_4MODE:
    case CT_5MODE:
      // These types need both properties, and the two are reported as separate devices without
      // being compared.
      property_get("ro.vendor.modem.log", log, "");
      if (!log[0]) return -1;
      log_path = log;
      property_get("ro.vendor.modem.diag", diag, "");
      if (!diag[0]) {
        // Undoes the assignment above, so a failure does not hand back half a result.
        log_path.clear();
        return -1;
      }
      diag_path = diag;
      same_dev = false;
      return 0;
    default:
      break;
  }

  // The remaining types have a single device, named by one property.
  const char* prop;
  switch (type) {
    case CT_WCN:
      prop = "ro.vendor.modem.wcn.diag";
      break;
    case CT_GNSS:
      prop = "ro.vendor.modem.gnss.diag";
      break;
    case CT_AGDSP:
      prop = "ro.vendor.ag.log";
      break;
    case CT_PM_SH:
      prop = "ro.vendor.sp.log";
      break;
    default:
      return -1;
  }
  property_get(prop, log, "");
  if (!log[0]) return -1;
  log_path = log;
  same_dev = true;
  return 0;
}

void LogConfig::propget_wan_modem_type() {
  static const struct {
    const char* value;
    CpType type;
  } kModemTypes[] = {{"w", CT_WCDMA}, {"t", CT_TD}, {"tl", CT_3MODE}, {"lf", CT_4MODE}, {"l", CT_5MODE}};
  char value[PROPERTY_VALUE_MAX];
  property_get("ro.vendor.radio.modemtype", value, "");
  for (const auto& m : kModemTypes) {
    // The whole value must match, which keeps "l" (CT_5MODE) apart from "lf" (CT_4MODE).
    if (!strcmp(value, m.value)) {
      s_wan_modem_type = m.type;
      return;
    }
  }
  // An unset or unlisted value also overwrites a type found by an earlier call.
  s_wan_modem_type = CT_UNKNOWN;
  ALOGE("%s: modem type unkown [%d(%s)]\n", "propget_wan_modem_type", errno, strerror(errno));
}
