/*
 * Keeps the list of files in one CP directory in step with the disk and with two byte totals, one
 * for logs and one for minidumps. stat fills the list from disk, the create methods append new
 * files, and the trim and remove methods delete files and lower the totals. add_size and dec_size
 * also pass the change on to the owning set, while the trim methods change only the totals kept
 * here. The list shares ownership of its files; cur_log_ merely observes one of them.
 */
#include "modem_log/src/storage/cp_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "modem_log/src/runtime/cp_class.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/runtime/dm_log.h"
#include "platform/device_root.h"

namespace {

const char* log_prefix(CpType type) {
  switch (type) {
    case CT_WCDMA:
    case CT_TD:
    case CT_3MODE:
    case CT_4MODE:
    case CT_5MODE:
      return "md";
    case CT_WCN:
      return "wcn";
    case CT_GNSS:
      return "gps";
    case CT_AGDSP:
      return "ag";
    case CT_PM_SH:
      return "sp";
    default:
      return nullptr;
  }
}

}  // namespace

// An index outside the table gives null. The order of the names must follow the numeric values of
// the CP classes.
const char* cp_class_dir_name(int cls) {
  static const char* const names[] = {"modem", "connectivity", "sensorhub", "audio", "poweron"};
  return (cls >= 0 && cls < CLASS_NUMBER) ? names[cls] : nullptr;
}

CpDirectory::CpDirectory(CpSetDirectory* set, CpType type, const std::string& path)
    : set_(set), type_(type), path_(path), self_(std::make_shared<CpDirectory* const>(this)) {}

CpDirectory::~CpDirectory() {
  // The files were given a raw pointer to this directory and may be kept alive by other shared
  // references, so they are detached before it goes.
  for (auto& f : files_) f->detach();
}

// Adds to the list and the totals without resetting them, so a second call would count each file
// twice.
int CpDirectory::stat() {
  DIR* d = opendir(platform::device_path(path_));
  if (!d) {
    ALOGE("%s: fail to open %s [%d(%s)]\n", "stat", path_.c_str(), errno, strerror(errno));
    return -1;
  }
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string p = path_ + "/" + e->d_name;
    struct stat st;
    if (::stat(platform::device_path(p), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto f = std::make_shared<LogFile>(e->d_name, this, LogFile::LT_OTHER, static_cast<uint64_t>(st.st_size), true);
    f->get_type();
    if (f->type() == LogFile::LT_MINIDUMP) minidump_size_ += f->size();
    else log_size_ += f->size();
    insert_ordered(f);
  }
  closedir(d);
  return 0;
}

int CpDirectory::create() {
  if (mkdir(platform::device_path(path_), 0775) == 0 || errno == EEXIST) return 0;
  return -1;
}

// Stops at the first file whose time is not earlier: with files timed 1, 3 and 5, a new 3 goes
// before the listed 3 and a new 6 to the end.
void CpDirectory::insert_ordered(const LogFilePtr& file) {
  auto it = files_.begin();
  while (it != files_.end() && !(file->time() <= (*it)->time())) ++it;
  files_.insert(it, file);
}

LogFileRef CpDirectory::create_log_file(int flags) {
  // Trimming comes before the new file joins the list, so the three newest logs are spared and the
  // new one is added to them. A failed deletion means that no log is created.
  if (set_ && set_->cp_class() == CLASS_POWERON && !trim_log_file_num(3)) {
    ALOGE("%s: fail to limit the number of log files to %d [%d(%s)]\n", "create_log_file", 3, errno,
          strerror(errno));
    return LogFileRef();
  }
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return LogFileRef();
  struct tm t;
  if (!localtime_r(&now, &t)) return LogFileRef();
  const char* prefix = log_prefix(type_);
  if (!prefix) return LogFileRef();
  char name[64];
  snprintf(name, sizeof(name), "%s_%04d%02d%02d-%02d%02d%02d.log", prefix, t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  auto f = std::make_shared<LogFile>(name, this, t, true);
  // A file of this second already listed keeps coming first: numbering goes
  // on after it even when the plain name has been trimmed meanwhile.
  int first = 0;
  for (const LogFilePtr& o : files_) {
    const LogFile::FileTime& a = o->time();
    const LogFile::FileTime& b = f->time();
    // Only logs of the same second with this type's prefix count. If the highest suffix among them
    // is 2, first becomes 3.
    if (o->type() == LogFile::LT_LOG && a.year == b.year && a.month == b.month && a.day == b.day &&
        a.hour == b.hour && a.minute == b.minute && a.second == b.second && o->name().compare(0, strlen(prefix), prefix) == 0) {
      first = std::max(first, a.suffix + 1);
    }
  }
  if (f->create_unique(flags, first) != 0) return LogFileRef();
  files_.push_back(f);
  cur_log_ = f;
  return f;
}

LogFileRef CpDirectory::create_file(const std::string& name, LogFile::LogType type, int flags) {
  if (flags & O_APPEND) {
    // A file kept across runs is listed once, however often it is opened.
    for (const LogFilePtr& o : files_) {
      if (o->name() != name) continue;
      // A listed file that is closed is reopened with the given flags; one already open is
      // returned as it is.
      if (!o->is_open() && o->create(flags) != 0) return LogFileRef();
      return o;
    }
  }
  auto f = std::make_shared<LogFile>(name, this, type, 0, true);
  // Numbering within one second goes on after the files listed: a name
  // freed by trimming is not given to a newer file, which would then sort
  // before its elders.
  int first = 0;
  LogFile::FileTime t;
  if (!(flags & O_APPEND) && LogFile::include_valid_time(name.c_str(), name.size(), t) == 0) {
    const size_t dot = name.rfind('.');
    const std::string stem = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    for (const LogFilePtr& o : files_) {
      const std::string& on = o->name();
      if (on.size() < stem.size() + ext.size() || on.compare(0, stem.size(), stem) != 0 ||
          on.compare(on.size() - ext.size(), ext.size(), ext) != 0) {
        continue;
      }
      // What stands between stem and extension is the number. For stem S and extension .log, a
      // listed S.log gives an empty middle and first 1, while S-7.log gives -7 and first 8.
      // Middles other than a dash with one to three digits are ignored.
      const std::string mid = on.substr(stem.size(), on.size() - stem.size() - ext.size());
      if (mid.empty()) {
        first = std::max(first, 1);
      } else if (mid.size() >= 2 && mid.size() <= 4 && mid[0] == '-' &&
                 mid.find_first_not_of("0123456789", 1) == std::string::npos) {
        first = std::max(first, atoi(mid.c_str() + 1) + 1);
      }
    }
  }
  if (f->create_unique(flags, first) != 0) return LogFileRef();
  files_.push_back(f);
  return f;
}

// The shared pointer takes over at once, so the caller must no longer own the file. Its type and
// size must be known by now, as they decide which total grows and by how much.
void CpDirectory::add_log_file(LogFile* file) {
  LogFilePtr f(file);
  f->set_dir(this);
  if (f->type() == LogFile::LT_MINIDUMP) {
    minidump_size_ += f->size();
  } else {
    log_size_ += f->size();
  }
  if (set_) set_->add_size(f->size());
  insert_ordered(f);
}

void CpDirectory::add_size(uint64_t n) {
  log_size_ += n;
  if (set_) set_->add_size(n);
}

void CpDirectory::dec_size(const LogFile* file) {
  if (file->type() == LogFile::LT_MINIDUMP) {
    minidump_size_ = sub_floor(minidump_size_, file->size());
    if (set_) set_->dec_minidump_size(file->size());
  } else {
    log_size_ = sub_floor(log_size_, file->size());
    if (set_) set_->dec_size(file->size());
  }
}

// Lowers the totals of this directory only, where dec_size also reports to the set and, through
// it, to the medium.
void CpDirectory::sub_total(const LogFile* file) {
  if (file->type() == LogFile::LT_MINIDUMP) minidump_size_ = sub_floor(minidump_size_, file->size());
  else log_size_ = sub_floor(log_size_, file->size());
}

int CpDirectory::close_log_file() {
  if (auto f = cur_log_.lock()) f->close();
  cur_log_.reset();
  return 0;
}

// Deletes from the oldest file on until the amount is covered, so it may free more than asked: for
// 100 with files of 40 and 70, both go and 110 is returned. Minidumps and files that are not
// removable are passed over; a failed deletion ends the run with what was freed so far.
uint64_t CpDirectory::trim(uint64_t amount) {
  uint64_t removed = 0;
  uint64_t wanted = amount;
  for (auto it = files_.begin(); it != files_.end();) {
    LogFilePtr f = *it;
    if (f->type() == LogFile::LT_MINIDUMP) {
      ++it;
      continue;
    }
    ALOGE("%s: log file: %s\n", "trim", f->name().c_str());
    if (!f->removable()) {
      ++it;
      continue;
    }
    if (f->remove(path_) != 0) {
      ALOGE("%s: delete %s error [%d(%s)]\n", "trim", f->name().c_str(), errno, strerror(errno));
      break;
    }
    // The local pointer f keeps the file alive past the erase, since its size is still needed.
    it = files_.erase(it);
    removed += f->size();
    if (f->size() >= wanted) break;
    wanted -= f->size();
  }
  log_size_ = sub_floor(log_size_, removed);
  return removed;
}

// Works like trim, but on minidumps only, against their own total and without asking removable().
uint64_t CpDirectory::trim_minidump(uint64_t amount) {
  ALOGE("%s: trim size: %ju\n", "trim_minidump", static_cast<uintmax_t>(amount));
  uint64_t removed = 0;
  uint64_t wanted = amount;
  for (auto it = files_.begin(); it != files_.end();) {
    LogFilePtr f = *it;
    if (f->type() != LogFile::LT_MINIDUMP) {
      ++it;
      continue;
    }
    ALOGE("%s: minidump file: %s\n", "trim_minidump", f->name().c_str());
    if (f->remove(path_) != 0) {
      ALOGE("%s: delete %s error [%d(%s)]\n", "trim_minidump", f->name().c_str(), errno, strerror(errno));
      break;
    }
    it = files_.erase(it);
    removed += f->size();
    if (f->size() >= wanted) break;
    wanted -= f->size();
  }
  minidump_size_ = sub_floor(minidump_size_, removed);
  return removed;
}

bool CpDirectory::trim_log_file_num(unsigned n) {
  // Everything older than the boundary is a candidate.
  auto boundary = files_.begin();
  if (n > 0) {
    unsigned counted = 0;
    auto it = files_.end();
    // Walks back from the newest file to the nth log, which is itself kept: with n of 3 and five
    // logs, the two oldest lie before the boundary and may go. With fewer than n logs the walk
    // ends at the first file and nothing is deleted.
    while (it != files_.begin()) {
      --it;
      if ((*it)->type() == LogFile::LT_LOG && ++counted == n) break;
    }
    boundary = it;
  } else {
    boundary = files_.end();
  }
  bool ok = true;
  for (auto it = files_.begin(); it != boundary;) {
    LogFilePtr f = *it;
    if (!f->removable()) {
      ++it;
      continue;
    }
    if (f->remove(path_) != 0) {
      ALOGE("%s: delete %s error [%d(%s)]\n", "trim_log_file_num", f->name().c_str(), errno, strerror(errno));
      // A failed deletion is remembered for the result but does not stop the others.
      ok = false;
      ++it;
      continue;
    }
    log_size_ = sub_floor(log_size_, f->size());
    it = files_.erase(it);
  }
  return ok;
}

void CpDirectory::rm_oldest_log_file() {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    LogFilePtr f = *it;
    if (!f->removable()) continue;
    // A file that cannot be deleted is passed over for the next oldest, and the method ends after
    // one success.
    if (f->remove(path_) != 0) {
      ALOGE("%s: delete %s error [%d(%s)]\n", "rm_oldest_log_file", f->name().c_str(), errno, strerror(errno));
      continue;
    }
    ALOGE("%s: delete %s ok\n", "rm_oldest_log_file", f->name().c_str());
    log_size_ = sub_floor(log_size_, f->size());
    files_.erase(it);
    return;
  }
}

int CpDirectory::remove(const LogFilePtr& file) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (*it != file) continue;
    file->remove(path_);
    ALOGE("%s: remove log file %s\n", "remove", path_.c_str());
    dec_size(file.get());
    files_.erase(it);
    return 0;
  }
  return -1;
}

int CpDirectory::remove(const std::string& name) {
  for (auto& f : files_) {
    if (f->name() == name) {
      // A reference of its own is needed because remove erases the list element that f refers to.
      LogFilePtr keep = f;
      return remove(keep);
    }
  }
  ALOGE("%s: no log file named %s found in %s [%d(%s)]\n", "remove", name.c_str(), path_.c_str(), errno,
        strerror(errno));
  return -1;
}

void CpDirectory::file_removed(LogFile* file) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->get() != file) continue;
    sub_total(file);
    // Erasing may drop the last reference, so file must not be used after this.
    files_.erase(it);
    return;
  }
  ALOGE("%s: log %s does not exist in dir %s [%d(%s)]\n", "file_removed", file->name().c_str(), path_.c_str(),
        errno, strerror(errno));
}

int CpDirectory::remove() {
  close_log_file();
  int result = 0;
  for (auto it = files_.begin(); it != files_.end();) {
    LogFilePtr f = *it;
    // A file that cannot be deleted stays listed and counted, and the directory is then kept. A
    // directory already gone is no error.
    if (f->remove(path_) != 0) {
      ALOGE("%s: delete %s error [%d(%s)]\n", "remove", f->name().c_str(), errno, strerror(errno));
      result = -1;
      ++it;
      continue;
    }
    dec_size(f.get());
    it = files_.erase(it);
  }
  if (result == 0) {
    if (rmdir(platform::device_path(path_)) != 0 && errno != ENOENT) {
      ALOGE("%s: fail to delete %s [%d(%s)]\n", "remove", path_.c_str(), errno, strerror(errno));
      result = -1;
    }
  }
  return result;
}
