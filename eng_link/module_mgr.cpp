/*
 * Keeps an ordered list of handler records and answers AT and diagnostic requests from it. The
 * first process() call loads the libraries of m_dir, whose records go behind the built-in ones; a
 * search then runs front to back, moving on when a handler declines. Each change replaces the
 * whole list, so a search works on its own snapshot without holding m_listLock. For diagnostic
 * frames the record that answered is remembered per caller, and setNextData can make it receive
 * that caller's following data. WCN AT commands left unanswered go to the Bluetooth test library.
 */
#include "eng_link/module_mgr.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "eng_link/data.h"
#include "eng_link/eng_conf.h"
#include "eng_link/eng_log.h"
#include "eng_link/port.h"
#include "platform/device_root.h"

std::atomic<CModuleMgr*> CModuleMgr::s_instance{nullptr};

namespace {

constexpr int kDiagHeaderEnd = 9;  // flag + 8 header bytes: the payload starts here
constexpr uint8_t kTypeAt = 0x68;
constexpr uint8_t kTypeCmd8 = 0x38;
constexpr uint8_t kTypeCmd16 = 0x62;
constexpr uint8_t kTypeCmd32 = 0x5D;

// Works by length, since a frame's payload has no terminating zero. An empty needle matches
// nothing.
bool contains_nocase(const char* hay, size_t n, const char* needle) {
  size_t m = strlen(needle);
  if (m == 0 || m > n) return false;
  for (size_t i = 0; i + m <= n; ++i) {
    if (!strncasecmp(hay + i, needle, m)) return true;
  }
  return false;
}

// Reads the low byte first: 34 12 gives 0x1234. The cast keeps bytes from 0x80 up from being
// sign-extended into the higher bits.
uint32_t le(const char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The Bluetooth test library, opened at most once successfully.
std::mutex g_bqbLock;
void* g_bqbHandle = nullptr;
// Stored last in bqb_vendor_open and never reset, so a reader that sees it non-null may use the
// table without the lock.
std::atomic<const bqb_interface_t*> g_bqbInterface{nullptr};

// What a path showed, itself and followed, when a look at it was taken.
struct FileMark {
  // When the look fails, present stays false and the rest 0, so two looks at a missing file
  // compare equal. ctim also changes with owner or mode, so corrected rights count as a change
  // too.
  struct Side {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    off_t size = 0;
    timespec mtim{}, ctim{};
    bool operator==(const Side& o) const {
      return present == o.present && dev == o.dev && ino == o.ino && mode == o.mode && uid == o.uid &&
             size == o.size && mtim.tv_sec == o.mtim.tv_sec && mtim.tv_nsec == o.mtim.tv_nsec &&
             ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec;
    }
  };
  std::string path;
  Side link, target;
  bool operator==(const FileMark& o) const { return path == o.path && link == o.link && target == o.target; }
};

FileMark::Side side_of(const struct stat& st) {
  FileMark::Side s;
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.size = st.st_size;
  s.mtim = st.st_mtim;
  s.ctim = st.st_ctim;
  return s;
}

FileMark mark_of(const std::string& path) {
  FileMark m;
  m.path = path;
  struct stat st;
  // Both views are needed: lstat notices a link that is pointed elsewhere, stat a change of the
  // file behind it.
  if (lstat(path.c_str(), &st) == 0) m.link = side_of(st);
  if (stat(path.c_str(), &st) == 0) m.target = side_of(st);
  return m;
}

// The library's file as it was when opening it last failed (guarded by
// g_bqbLock). An unanswered WCN AT command looks for the library again only
// when its file has changed since: one that is missing or refused costs no
// load attempt and no log line per command.
bool g_bqbFailed = false;
FileMark g_bqbFailedMark;

bool bqb_worth_opening() {
  std::lock_guard<std::mutex> lock(g_bqbLock);
  return !g_bqbFailed || !(mark_of(platform::device_path(CModuleMgr::kBqbLibPath).str()) == g_bqbFailedMark);
}

}  // namespace

std::string handler_text(const char* cmd) {
  std::string text;
  if (!cmd) return text;
  if (static_cast<uint8_t>(cmd[0]) == 0x7E) {
    // Handlers get a frame only when it has a whole header.
    int length = static_cast<int>(le(cmd + 5, 2)) - 8;
    // The length field counts the 8 header bytes: 20 leaves 12 bytes of text from offset 9. An
    // earlier zero byte ends the text.
    if (length > 0) text.assign(cmd + kDiagHeaderEnd, strnlen(cmd + kDiagHeaderEnd, static_cast<size_t>(length)));
  } else {
    text = cmd;
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// Decides whether a library may be loaded. On success *resolved is the path that was checked, and
// callers must open that one rather than the name they passed in; on refusal only *why is set.
bool library_file_allowed(const std::string& hostDir, const std::string& name, std::string* resolved,
                          std::string* why) {
  std::string realDir = real_path(hostDir);
  if (realDir.empty()) {
    *why = "directory cannot be resolved";
    return false;
  }
  std::string full = hostDir + "/" + name;
  struct stat st;
  if (lstat(full.c_str(), &st) != 0) {
    *why = strerror(errno);
    return false;
  }
  std::string target;
  if (S_ISREG(st.st_mode)) {
    target = realDir + "/" + name;
  } else if (S_ISLNK(st.st_mode)) {
    // A link counts only as a name for another file of the same directory.
    target = real_path(full);
    // A link to sub/y.so is refused, because its directory then differs from realDir; so is one
    // whose target does not exist.
    if (target.empty() || dir_of(target) != realDir) {
      *why = "link target is not inside " + hostDir;
      return false;
    }
  } else {
    *why = "not a regular file";
    return false;
  }
  // This refills st from the target, so the owner and mode tests below judge the file that gets
  // loaded. A link's own mode is usually 0777 and would fail the write test.
  if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    *why = "owner uid " + std::to_string(st.st_uid) + " is neither root nor ours";
    return false;
  }
  // Mode 0755 passes, 0775 does not.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *why = "group or world may write it";
    return false;
  }
  *resolved = target;
  return true;
}

CModuleMgr::CModuleMgr(const char* dir) : m_dir(dir ? dir : ""), m_list(std::make_shared<List>()) {
  if (m_dir.size() > 1023) m_dir.resize(1023);
}

CModuleMgr::~CModuleMgr() {
  CModuleMgr* self = this;
  // Clears s_instance only while it points to this object, so another manager's entry survives.
  s_instance.compare_exchange_strong(self, nullptr);
}

// Zero would be a real type, subtype and command value, so a record left untouched by its module
// would match frames of type 0 and subtype 0 if it were only zeroed.
eng_callback CModuleMgr::preset() {
  eng_callback r;
  memset(&r, 0, sizeof(r));
  r.data_cmd = -1;
  r.type = 0xFF;
  r.subtype = 0xFF;
  return r;
}

eng_callback CModuleMgr::get_eng_modules(const eng_callback& reg) {
  eng_callback copy = reg;
  // A module's text may lack its zero: never read past the field.
  size_t n = strnlen(reg.at_cmd, ENG_AT_CMD_SIZE - 1);
  // The field is zeroed first and takes at most 31 characters, so the copy is always terminated;
  // processAT relies on that when it calls strlen.
  memset(copy.at_cmd, 0, sizeof(copy.at_cmd));
  memcpy(copy.at_cmd, reg.at_cmd, n);
  memset(copy.reserved, 0, sizeof(copy.reserved));
  return copy;
}

eng_write_interface* CModuleMgr::writeInterface() {
  // Built once, on first use, even when several threads arrive together. Slots without a function
  // stay null.
  static eng_write_interface table = [] {
    eng_write_interface t;
    memset(&t, 0, sizeof(t));
    t.write_to_host_diag = write_to_host_diag;
    t.chnl_send_diag_interface = chnl_send_diag_interface;
    t.chnl_send_at_interface = chnl_send_at_interface;
    return t;
  }();
  return &table;
}

// The lock covers only the copy of the pointer. The caller's snapshot stays alive and unchanged,
// so a handler may register further records while a search is running.
std::shared_ptr<const CModuleMgr::List> CModuleMgr::list() const {
  std::lock_guard<std::mutex> lock(m_listLock);
  return m_list;
}

std::vector<eng_callback> CModuleMgr::records() const { return *list(); }

// Inserts copies of the records at pos; a pos beyond the end, such as SIZE_MAX, appends.
void CModuleMgr::insertRecords(size_t pos, const eng_callback* records, int count, bool builtin) {
  if (!records || count <= 0) return;
  std::lock_guard<std::mutex> lock(m_listLock);
  // Changes go into a new list, because a running search may still be walking the old one.
  auto next = std::make_shared<List>(*m_list);
  pos = std::min(pos, next->size());
  for (int i = 0; i < count; ++i) {
    eng_callback copy = get_eng_modules(records[i]);
    EngLog::info("%d:type:%d subtype:%d data_cmd:%d at_cmd:%s", static_cast<int>(pos), copy.type, copy.subtype,
                 copy.data_cmd, copy.at_cmd);
    next->insert(next->begin() + static_cast<std::ptrdiff_t>(pos), copy);
    // Moving on keeps the given order: two records inserted at 2 end up at 2 and 3.
    ++pos;
  }
  if (builtin) m_nBuiltin += static_cast<size_t>(count);
  m_list = next;
}

// Places built-in records behind earlier built-ins but ahead of module records: with two
// built-ins, the next one goes to index 2. The lock is released before insertRecords, which takes
// the same mutex itself.
void CModuleMgr::internalRegCallBack(const eng_callback* records, int count) {
  size_t pos;
  {
    std::lock_guard<std::mutex> lock(m_listLock);
    pos = m_nBuiltin;
  }
  insertRecords(pos, records, count, true);
}

void CModuleMgr::loadLibrary(const std::string& name, const std::string& hostDir) {
  EngLog::info("d_name:%s/%s", m_dir.c_str(), name.c_str());
  std::string phonePath = m_dir + "/" + name;
  if (phonePath.size() > 1023) {
    EngLog::error("%s: path is longer than 1023 characters, skipped", name.c_str());
    return;
  }
  EngLog::info("find lib path: %s", phonePath.c_str());
  std::string host = hostDir + "/" + name;
  struct stat st;
  // The link is read only for the log; whether it is acceptable is decided by library_file_allowed
  // below.
  if (lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[1024];
    ssize_t n = readlink(host.c_str(), target, sizeof(target) - 1);
    if (n < 0) {
      EngLog::error("ERROR! Fail to readlink!\n");
      return;
    }
    // readlink adds no zero, which is why one byte was held back from its size.
    target[n] = '\0';
    EngLog::info("%s readsize:%d lnk_path:%s \n", phonePath.c_str(), static_cast<int>(n), target);
  }
  std::string path, why;
  if (!library_file_allowed(hostDir, name, &path, &why)) {
    EngLog::error("%s is refused: %s\n", phonePath.c_str(), why.c_str());
    return;
  }
  if (access(path.c_str(), R_OK) != 0) {
    EngLog::error("%s is not allow to read!\n", phonePath.c_str());
    return;
  }
  // This already runs the library's constructors, so every check on the file has to come before
  // it.
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  if (!handle) {
    const char* err = dlerror();
    EngLog::error("%s dlopen fail! %s \n", phonePath.c_str(), err ? err : "");
    return;
  }
  auto one = reinterpret_cast<register_this_module_t>(dlsym(handle, "register_this_module"));
  auto ext = reinterpret_cast<register_this_module_ext_t>(dlsym(handle, "register_this_module_ext"));
  if (!one && !ext) {
    // The loader's text goes with the next call into it: keep a copy.
    const char* text = dlerror();
    std::string err = text ? text : "";
    dlclose(handle);
    EngLog::error("%s dlsym fail! %s\n", phonePath.c_str(), err.c_str());
    return;
  }
  // A library may export both symbols; its single record then comes before those of the extended
  // call.
  if (one) {
    eng_callback reg = preset();
    one(&reg);
    insertRecords(SIZE_MAX, &reg, 1, false);
  }
  if (ext) {
    std::vector<eng_callback> regs(ENG_MODULE_EXT_MAX, preset());
    // A module that never sets the count registers nothing.
    int count = 0;
    ext(regs.data(), &count);
    EngLog::info("register_num:%d", count);
    if (count < 0 || count > ENG_MODULE_EXT_MAX) {
      // For example, 70 becomes 64 and -3 becomes 0, so insertRecords never reads past the vector.
      int clamped = std::max(0, std::min(count, ENG_MODULE_EXT_MAX));
      EngLog::error("%s reports %d records, taking %d", phonePath.c_str(), count, clamped);
      count = clamped;
    }
    insertRecords(SIZE_MAX, regs.data(), count, false);
  }
  // A library with an entry symbol stays loaded for the life of the process.
}

// Loads the modules once. The first test spares later requests the lock, the second stops a thread
// that waited for it from loading again. m_loadLock is held while entry functions run, so these
// must not call process() on the same thread.
void CModuleMgr::eng_modules_load() {
  if (m_loaded.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(m_loadLock);
  if (m_loaded.load(std::memory_order_relaxed)) return;
  EngLog::info("%s", "eng_modules_load");
  std::string hostDir = platform::device_path(m_dir).str();
  DIR* d = opendir(hostDir.c_str());
  if (!d) {
    EngLog::error("Open %s error...%s", m_dir.c_str(), strerror(errno));
  } else {
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      names.push_back(e->d_name);
    }
    closedir(d);
    // Sorted, so that the order of the handlers does not depend on the file system.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      struct stat st;
      std::string host = hostDir + "/" + name;
      if (lstat(host.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        EngLog::info("%s/%s is no file, skipped", m_dir.c_str(), name.c_str());
        continue;
      }
      loadLibrary(name, hostDir);
    }
  }
  // Set even when the directory could not be opened, so there is no second attempt. The release
  // store pairs with the acquire load above: whoever sees true also sees the loaded records.
  m_loaded.store(true, std::memory_order_release);
}

int CModuleMgr::process(int dataType, char* req, int len, char* rsp, int rspSize, int* forward, CTrans* caller) {
  int ignored = 0;
  if (!forward) forward = &ignored;
  *forward = 0;
  eng_modules_load();
  if (!req || !rsp || len < 0) return 0;
  switch (dataType) {
    case DATA_AT:
      return processAT(dataType, req, len, rsp, rspSize, forward);
    case DATA_DIAG:
      return processDiag(dataType, req, len, rsp, rspSize, forward, caller);
    case DATA_WCN_AT:
      return processWcnAT(dataType, req, len, rsp, rspSize, forward);
    case DATA_AGDSP_LOG:
    case DATA_AGDSP_PCM:
    case DATA_AGDSP_MEM: {
      // These types are echoed without asking a handler, cut to the buffer: 600 bytes with rspSize
      // 512 return 512.
      int n = std::min(len, rspSize);
      memcpy(rsp, req, static_cast<size_t>(n));
      return n;
    }
    default:
      return 0;
  }
}

// Matches at_cmd as a prefix without regard to case, so a record for AT+AB also takes AT+ABC=1
// unless an earlier record answers it. The result is 0 when nothing matched and
// ENG_DIAG_RET_UNSUPPORT when each matching handler declined.
int CModuleMgr::processAT(int, char* cmd, int len, char* rsp, int rspSize, int* forward) {
  EngLog::info("%s: buf:%.*s len:%d rsp_len:%d", "processAT", len, cmd, len, rspSize);
  int ret = 0;
  auto records = list();
  for (const eng_callback& rec : *records) {
    size_t n = strlen(rec.at_cmd);
    if (n == 0 || static_cast<size_t>(len) < n || strncasecmp(cmd, rec.at_cmd, n)) continue;
    EngLog::info("%s: Dymic CMD=%s finded\n", "processAT", rec.at_cmd);
    // A match without a function ends the search; later records are not tried.
    if (!rec.eng_linuxcmd_func) {
      EngLog::info("%s: Dymic eng_linuxcmd_func == NULL\n", "processAT");
      return ret;
    }
    ret = rec.eng_linuxcmd_func(cmd, rsp);
    if (ret != ENG_DIAG_RET_UNSUPPORT) {
      if (rec.also_forward) *forward = 1;
      return ret;
    }
    EngLog::info("%s: eng_at_dymic_hdlr return ENG_DIAG_RET_UNSUPPORT, continue", "processAT");
  }
  return ret;
}

// Offers a frame to the records in two ways: an AT frame by command text, any frame by type and
// subtype or by the record's own match function. An AT frame whose text does not fit a record can
// still reach it the second way.
int CModuleMgr::processDiag(int, char* frame, int len, char* rsp, int rspSize, int* forward, CTrans* caller) {
  int ret = 0;
  // Type, subtype and payload are read only where the frame has them.
  bool hasType = len >= kDiagHeaderEnd;
  uint8_t type = hasType ? static_cast<uint8_t>(frame[7]) : 0;
  uint8_t subtype = hasType ? static_cast<uint8_t>(frame[8]) : 0;
  int payloadEnd = len;
  // A closing 0x7E is not payload: a 14-byte frame with it has 4 payload bytes, without it 5.
  if (len > kDiagHeaderEnd && static_cast<uint8_t>(frame[len - 1]) == 0x7E) payloadEnd = len - 1;
  const char* payload = frame + kDiagHeaderEnd;
  size_t payloadLen = hasType && payloadEnd > kDiagHeaderEnd ? static_cast<size_t>(payloadEnd - kDiagHeaderEnd) : 0;
  bool isAt = hasType && type == kTypeAt;

  auto answered = [&](const eng_callback& rec) {
    if (!caller) return;
    std::lock_guard<std::mutex> lock(m_nextLock);
    // Stored as a copy, so it does not depend on the list staying as it is.
    m_answered[caller] = rec;
  };

  auto records = list();
  if (hasType) {
    for (const eng_callback& current : *records) {
      int r;
      // The text may stand anywhere in the payload, unlike in processAT, where it must come first.
      if (isAt && current.at_cmd[0] && contains_nocase(payload, payloadLen, current.at_cmd)) {
        EngLog::debug("%s: Dymic CMD=%s finded\n", "processDiag", current.at_cmd);
        if (!current.eng_linuxcmd_func) {
          EngLog::debug("%s: Dymic eng_linuxcmd_func == NULL\n", "processDiag");
          // Ends the search but not the method: the caller's next-data record is still considered
          // below.
          break;
        }
        // The handler gets the whole frame; handler_text() extracts the command from it.
        r = current.eng_linuxcmd_func(frame, rsp);
      } else {
        bool mine = (current.type == type && current.subtype == subtype) ||
                    (current.eng_cmd_match_func && current.eng_cmd_match_func(frame, len) == 0);
        if (!mine) continue;
        EngLog::debug("%s: type = %d, subtype = %d", "processDiag", type, subtype);
        // Here -1 accepts any payload, even an empty one; any other value needs a first byte equal
        // to it.
        if (type == kTypeCmd8 && current.data_cmd != -1 &&
            (payloadLen < 1 || current.data_cmd != static_cast<uint8_t>(payload[0]))) {
          EngLog::debug("%s data is not matched!", "processDiag");
          continue;
        }
        // The command is the first two bytes, low byte first: 05 01 matches data_cmd 261.
        if (type == kTypeCmd16 && (payloadLen < 2 || current.data_cmd != static_cast<int>(le(payload, 2)))) {
          EngLog::debug("%s apcmd->cmd is not matched!", "processDiag");
          continue;
        }
        // Compared as unsigned, so commands above 0x7FFFFFFF can match although data_cmd is
        // signed.
        if (type == kTypeCmd32 &&
            (payloadLen < 4 || static_cast<uint32_t>(current.data_cmd) != le(payload, 4))) {
          EngLog::debug("%s data cmd is not matched!", "processDiag");
          continue;
        }
        if (!current.eng_diag_func) {
          EngLog::debug("%s: Dymic eng_diag_func == NULL\n", "processDiag");
          break;
        }
        if (current.eng_set_writeinterface_func) current.eng_set_writeinterface_func(writeInterface());
        r = current.eng_diag_func(frame, len, rsp, rspSize);
      }
      if (r != ENG_DIAG_RET_UNSUPPORT) {
        if (current.also_forward) *forward = 1;
        answered(current);
        if (caller) {
          std::lock_guard<std::mutex> lock(m_nextLock);
          // A regular answer cancels data still expected from this caller; setNextData can arrange
          // it anew afterwards.
          m_nextData.erase(caller);
        }
        return r;
      }
      EngLog::debug("%s eng_diag_func return %d, continue find next callback func", "processDiag", r);
      // Only ENG_DIAG_RET_UNSUPPORT gets here, so the caller can tell a declined frame from one
      // that matched nothing and returns 0.
      ret = r;
    }
  }

  // Reached only when no record answered. An AT-type frame without "AT" in its payload counts as
  // data for the remembered record; any other frame ends the wait.
  if (caller) {
    eng_callback next;
    bool haveNext = false;
    {
      std::lock_guard<std::mutex> lock(m_nextLock);
      auto it = m_nextData.find(caller);
      if (it != m_nextData.end()) {
        next = it->second;
        haveNext = true;
        // Dropped unless this frame is data for it.
        if (!isAt || contains_nocase(payload, payloadLen, "AT") || !next.eng_linuxcmd_func) m_nextData.erase(it);
      }
    }
    // The record was copied and m_nextLock released, because answered() takes that lock itself and
    // the handler may run long. The entry stays in m_nextData until setNextData or another frame
    // removes it.
    if (haveNext && isAt && !contains_nocase(payload, payloadLen, "AT") && next.eng_linuxcmd_func) {
      EngLog::debug("%s: Dymic next_data_callback", "processDiag");
      answered(next);
      return next.eng_linuxcmd_func(frame, rsp);
    }
  }
  return ret;
}

// Meant to follow process() for the same caller: keep makes the record that just answered the
// receiver of the next data. The remembered answer is used up, so a second call without a new
// answer in between clears the entry even with keep.
void CModuleMgr::setNextData(CTrans* caller, bool keep) {
  if (!caller) return;
  std::lock_guard<std::mutex> lock(m_nextLock);
  auto it = m_answered.find(caller);
  if (keep && it != m_answered.end()) {
    m_nextData[caller] = it->second;
  } else {
    m_nextData.erase(caller);
  }
  if (it != m_answered.end()) m_answered.erase(it);
}

// The maps are keyed by bare pointer; without this, a new CTrans at the same address would inherit
// the old one's entries.
void CModuleMgr::forget(CTrans* caller) {
  std::lock_guard<std::mutex> lock(m_nextLock);
  m_answered.erase(caller);
  m_nextData.erase(caller);
}

int CModuleMgr::processWcnAT(int dataType, char* cmd, int len, char* rsp, int rspSize, int* forward) {
  int ret = processAT(dataType, cmd, len, rsp, rspSize, forward);
  // Text in rsp counts as an answer even when the result is not positive, so the buffer must start
  // with a zero byte; leftovers of an earlier request would keep the library from being asked.
  if (ret > 0 || (rspSize > 0 && strnlen(rsp, static_cast<size_t>(rspSize)) > 0)) return ret;
  if (!g_bqbInterface.load() && bqb_worth_opening()) bqb_vendor_open();
  const bqb_interface_t* bqb = g_bqbInterface.load();
  if (!bqb) {
    EngLog::error("m_libInterface is NULL!");
    return ENG_DIAG_NO_RESPONSE;
  }
  bool askMode = false;
  if (CPort* port = hostWcnAtPort()) {
    int fd = port->fd();
    if (bqb->set_port) bqb->set_port(fd);
    int r = bqb->port_command ? bqb->port_command(fd, cmd, len) : 0;
    // With a port, 0 from port_command, or no such function, leads on to test mode. Without one, 0
    // from the records does; a record that declined leaves -256, and test_command is skipped.
    askMode = r == 0;
  } else {
    askMode = ret == 0;
  }
  if (askMode && bqb->test_mode_on && bqb->test_mode_on() == 1 && bqb->test_command) bqb->test_command(cmd, len);
  // Returned whatever the library did, because its answers do not pass through rsp.
  return ENG_DIAG_NO_RESPONSE;
}

int CModuleMgr::bqb_vendor_open() {
  std::lock_guard<std::mutex> lock(g_bqbLock);
  if (g_bqbInterface.load()) return 0;
  std::string host = platform::device_path(kBqbLibPath).str();
  // The failure is noted in advance, so each early return leaves it in place. The mark is taken
  // before the checks, so a file replaced during the attempt differs at the next look and is tried
  // again.
  g_bqbFailedMark = mark_of(host);
  g_bqbFailed = true;
  std::string path, why;
  size_t slash = host.rfind('/');
  if (!library_file_allowed(host.substr(0, slash), host.substr(slash + 1), &path, &why)) {
    EngLog::error("unable to open %s: %s", kBqbLibPath, why.c_str());
    return -1;
  }
  // With RTLD_NOW an unresolved function makes the load fail here instead of at some later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (!handle) {
    const char* err = dlerror();
    EngLog::error("unable to open %s: %s", kBqbLibPath, err ? err : "");
    return -1;
  }
  auto* table = static_cast<const bqb_interface_t*>(dlsym(handle, BQB_INTERFACE_SYMBOL));
  if (!table) {
    const char* text = dlerror();
    EngLog::error("unable to find symbol %s in %s: %s", BQB_INTERFACE_SYMBOL, kBqbLibPath, text ? text : "");
    dlclose(handle);
    return -1;
  }
  // Runs before the table is published, so no other thread can call into it uninitialised.
  if (table->init) table->init();
  g_bqbFailed = false;
  g_bqbHandle = handle;
  g_bqbInterface.store(table);
  return 0;
}
